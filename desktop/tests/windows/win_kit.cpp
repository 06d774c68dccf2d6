/*
 * Starts and controls child processes for the Windows tests, and gives them scratch folders and
 * small file helpers. Roles registered at static initialisation land in one shared map.
 * Child::role turns a role name into a command line for this same executable and hands it to
 * Child::program, which quotes the arguments, builds the environment and passes the process handle
 * to a Child. That object owns the handle until it is moved from or destroyed.
 */
#include "win_kit.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace trailvex::wintest {

// Being local, the map is built on first call, so registrations in other source files can use it
// whatever order their static objects are built in.
std::map<std::wstring, ChildRole>& child_roles() {
  static std::map<std::wstring, ChildRole> roles;
  return roles;
}

ChildRoleRegistration::ChildRoleRegistration(const wchar_t* name, ChildRole role) {
  // A second registration under the same name replaces the first.
  child_roles()[name] = std::move(role);
}

namespace {

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// This process's environment with `changes` applied, as a CreateProcessW block (names
// compared without letter case, as Windows does).
std::wstring environment_block(const EnvChanges& changes) {
  std::vector<std::wstring> entries;
  LPWCH strings = GetEnvironmentStringsW();
  // Each entry ends with a null and an empty string ends the block, so the step is the length plus
  // one.
  for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    std::wstring key = lower(name) + L"=";
    // The old entry goes first, so a new value never leaves a duplicate and an empty optional just
    // removes the variable. The "=" in the key keeps PATH from matching PATHEXT.
    std::erase_if(entries, [&](const std::wstring& e) {
      // Entries such as "=C:=C:\..." start with '=' and are never the variable asked for.
      return lower(e.substr(0, key.size())) == key;
    });
    if (value) entries.push_back(name + L"=" + *value);
  }
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      // Doubled so the closing quote still ends the argument: one trailing backslash becomes two.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote, so \" is written as
      // \\\". Elsewhere they stay as they are.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

fs::path test_program() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer);
}

Child Child::role(const std::wstring& name, const std::vector<std::wstring>& args,
                  const EnvChanges& env, bool inherit_handles) {
  std::vector<std::wstring> all{L"--child", name};
  all.insert(all.end(), args.begin(), args.end());
  return program(test_program(), all, env, inherit_handles);
}

Child Child::program(const fs::path& program, const std::vector<std::wstring>& args,
                     const EnvChanges& env, bool inherit_handles) {
  // The program comes first because the child reads its own name from there, which puts "--child"
  // at index 1.
  std::wstring command = quote_argument(program.wstring());
  for (const auto& a : args) command += L" " + quote_argument(a);
  std::wstring block = environment_block(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer. The flag tells it
  // the environment block is wide text.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit_handles,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info))
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  CloseHandle(info.hThread);
  return Child(info.hProcess, info.dwProcessId);
}

Child::Child(Child&& other) noexcept : process_(other.process_), pid_(other.pid_) {
  // Without this the moved-from object's destructor would kill the child and close the handle a
  // second time.
  other.process_ = nullptr;
}

Child::~Child() {
  if (!process_) return;
  if (running()) kill();
  CloseHandle(process_);
}

// A timeout leaves the child running, so the call can be repeated.
std::optional<DWORD> Child::wait(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

bool Child::running() { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

void Child::kill() {
  TerminateProcess(process_, 99);
  // TerminateProcess returns before the process is gone, so this waits up to 30 seconds for the
  // end.
  WaitForSingleObject(process_, 30000);
}

TempDir::TempDir() {
  std::random_device random;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (L"trailvex-wintest-" + std::to_wstring(random()));
    // False means the name is already taken, so another is tried; other failures throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports failures without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + utf8(path));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8(path));
  std::stringstream buffer;
  // An empty file sets the fail state on the buffer here, yet str() still returns the right empty
  // string.
  buffer << in.rdbuf();
  return buffer.str();
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The file is checked before the deadline, so even a zero timeout looks once.
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::wstring widen(const std::string& utf8) {
  // Going through u8string makes the path read the bytes as UTF-8, not in the system's code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

}  // namespace trailvex::wintest
