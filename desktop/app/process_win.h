// The Win32 helpers of the Windows files of the process unit and of the units above it: a
// Windows error as an exception, and UTF-8 text to and from the UTF-16 of the W calls.
// Windows only (process_win.cpp defines them).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace trailvex::win {

// Throws std::system_error of the Windows error `code`, saying `what` failed.
[[noreturn]] void fail(DWORD code, const std::string& what);
// `text` (UTF-8) in UTF-16; std::system_error when it is not UTF-8.
std::wstring wide(const std::string& text);
// `text` (UTF-16) in UTF-8.
std::string narrow(std::wstring_view text);

}  // namespace trailvex::win
