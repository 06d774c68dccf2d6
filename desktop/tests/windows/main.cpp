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

// Started as a relaunched app ("--after-update" alone): reports how it was started in
// "<program>.relaunched" (its arguments, then its environment, one UTF-8 line each), then
// runs until "<program>.release" appears, so the test can look at it while it runs.
int relaunched(int argc, wchar_t** argv) {
  using namespace trailvex::wintest;
  fs::path me = test_program();
  std::string report;
  for (int i = 1; i < argc; ++i) report += "arg " + utf8(fs::path(argv[i])) + "\n";
  LPWCH strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p; p += wcslen(p) + 1)
    report += "env " + utf8(fs::path(std::wstring(p))) + "\n";
  FreeEnvironmentStringsW(strings);
  fs::path report_file = me;
  report_file += ".relaunched";
  fs::path partial = report_file;
  partial += ".part";
  write_bytes(partial, report);
  fs::rename(partial, report_file);
  fs::path release = me;
  release += ".release";
  return wait_for_file(release, std::chrono::seconds(120)) ? 0 : 5;
}

// Copied as msedge.exe it stands in for Edge: it reports its command line, one argument a line
// (UTF-8), in "<program>.started" and ends.
bool started_as_edge() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  CharLowerW(name.data());
  return name == L"msedge.exe";
}

int edge(int argc, wchar_t** argv) {
  using namespace trailvex::wintest;
  fs::path me = test_program();
  std::string report;
  for (int i = 1; i < argc; ++i) report += utf8(fs::path(argv[i])) + "\n";
  fs::path report_file = me;
  report_file += ".started";
  fs::path partial = report_file;
  partial += ".part";
  write_bytes(partial, report);
  fs::rename(partial, report_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A crash must end the program with a status, never wait on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && started_as_edge()) return edge(wargc, wargv);
  if (wargv && wargc >= 2 && std::wstring(wargv[1]) == L"--child")
    return run_child_role(wargc, wargv);
  if (wargv && wargc == 2 && std::wstring(wargv[1]) == L"--after-update")
    return relaunched(wargc, wargv);
  LocalFree(wargv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
