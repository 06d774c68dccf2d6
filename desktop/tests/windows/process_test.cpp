// Child processes on Windows with the real calls: arguments that arrive exactly without a
// shell, a missing program, and no handle inherited but the standard ones.
#include "process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// ---- Child roles ----

// echo-args <args...>: writes each argument as UTF-8 on a line of its own to standard
// output, and exits with the number of arguments.
int echo_args(const std::vector<std::wstring>& args) {
  std::string out;
  for (const auto& a : args) out += utf8(fs::path(a)) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
  return static_cast<int>(args.size());
}
TRAILVEX_CHILD_ROLE(L"echo-args", echo_args);

// wait-for <file>: runs until the file appears.
int wait_for(const std::vector<std::wstring>& args) { return wait_for_file(args.at(0)) ? 0 : 5; }
TRAILVEX_CHILD_ROLE(L"wait-for", wait_for);

// ---- Child processes ----

TEST(ChildProcesses, ArgumentsArriveExactlyWithoutAShell) {
  // Each element is one argument, whatever it holds: spaces, quotes, trailing backslashes,
  // shell characters and letters outside the ANSI code page.
  std::vector<std::string> args = {
      "plain",
      "two words",
      "quote\"inside",
      "trailing\\",
      "dir with space\\",
      "a&b|c>d",
      "%PATH%",
      "",
      "\xd0\x96\xc3\xa9",  // "Жé" in UTF-8
  };
  std::vector<std::string> argv = {utf8(test_program()), "--child", "echo-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned run = spawn(argv, {.wait = true});
  EXPECT_EQ(run.status, static_cast<int>(args.size()));
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST(ChildProcesses, AProgramThatIsNotThereThrows) {
  for (bool wait : {true, false}) {
    EXPECT_THROW(spawn({"no-such-program-trailvex.exe"}, {.wait = wait}), std::system_error);
    EXPECT_THROW(spawn({}, {.wait = wait}), std::system_error);
  }
}

TEST(ChildProcesses, ChildrenInheritNoOtherHandle) {
  // An inheritable handle that keeps a file locked: if a child got it, the file would stay
  // locked after this process closes its own handle.
  TempDir dir;
  fs::path locked = dir / "locked";
  write_bytes(locked, "x");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileW(locked.c_str(), GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  long pid = spawn({utf8(test_program()), "--child", "wait-for", utf8(dir / "release")}).pid;
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(child, nullptr);
  CloseHandle(handle);
  HANDLE again = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE)
      << "the child kept the file open, error " << GetLastError();
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the child should still be waiting";
  write_bytes(dir / "release", "");
  if (WaitForSingleObject(child, 60000) != WAIT_OBJECT_0) TerminateProcess(child, 1);
  CloseHandle(child);
}

}  // namespace
}  // namespace trailvex
