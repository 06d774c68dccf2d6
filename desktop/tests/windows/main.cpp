// The Windows test program: GoogleTest, or one child role when started with "--child".
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "win_kit.h"

namespace {

int run_child_role(int argc, wchar_t** argv) {
  using trailvex::wintest::child_roles;
  if (argc < 3) return 120;
  auto found = child_roles().find(argv[2]);
  if (found == child_roles().end()) {
    std::fprintf(stderr, "unknown child role\n");
    return 121;
  }
  std::vector<std::wstring> args(argv + 3, argv + argc);
  try {
    return found->second(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child role failed: %s\n", e.what());
    return 122;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A crash must end the program with a status, never wait on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && wargc >= 2 && std::wstring(wargv[1]) == L"--child")
    return run_child_role(wargc, wargv);
  LocalFree(wargv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
