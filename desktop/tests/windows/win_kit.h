// Shared parts of the Windows tests: temp folders, child copies of the test program, files.
//
// The test program doubles as its own helper: started with "--child <role> <args...>" it runs
// the role registered under that name (TRAILVEX_CHILD_ROLE) instead of the tests, and its
// exit code is the role's result. That gives the tests real second processes (a second copy
// holding a lock, a program that is running while it is swapped) without extra executables.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trailvex::wintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Child roles ----
using ChildRole = std::function<int(const std::vector<std::wstring>& args)>;
std::map<std::wstring, ChildRole>& child_roles();
struct ChildRoleRegistration {
  ChildRoleRegistration(const wchar_t* name, ChildRole role);
};
#define TRAILVEX_CHILD_ROLE_JOIN2(a, b) a##b
#define TRAILVEX_CHILD_ROLE_JOIN(a, b) TRAILVEX_CHILD_ROLE_JOIN2(a, b)
#define TRAILVEX_CHILD_ROLE(name, fn)                                               \
  static const ::trailvex::wintest::ChildRoleRegistration TRAILVEX_CHILD_ROLE_JOIN( \
      child_role_, __LINE__)(name, fn)

// Environment changes for a child: a value replaces or adds the variable, nothing removes it.
using EnvChanges = std::map<std::wstring, std::optional<std::wstring>>;

// A running child process; ended (killed) when the object goes while it still runs.
class Child {
 public:
  // Starts `program` (default: this test program with "--child") with `args`.
  // `inherit_handles` passes this process's inheritable handles on, as CreateProcessW can.
  static Child role(const std::wstring& name, const std::vector<std::wstring>& args = {},
                    const EnvChanges& env = {}, bool inherit_handles = false);
  static Child program(const fs::path& program, const std::vector<std::wstring>& args,
                       const EnvChanges& env = {}, bool inherit_handles = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // The exit code, or nothing when the child has not ended within `timeout`.
  std::optional<DWORD> wait(std::chrono::milliseconds timeout = 120s);
  bool running();
  void kill();
  DWORD pid() const { return pid_; }

 private:
  Child(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  HANDLE process_;
  DWORD pid_;
};

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg);
fs::path test_program();

// ---- Files and folders ----
// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& path, const std::string& bytes);
std::string read_bytes(const fs::path& path);
// Waits until `path` exists; false after `timeout`.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout = 120s);
// A path's text as UTF-8, for messages and for what children report.
std::string utf8(const fs::path& path);
std::wstring widen(const std::string& utf8);

}  // namespace trailvex::wintest
