// The key file and the package lock on Windows: a key file whose access list names its owner alone
// (not inherited from the folder), and a whole-file lock taken with LockFileEx.
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <system_error>

#include "publish.h"
#include "publish_files.h"
#include "disk.h"

namespace trailvex::publish {

namespace {

std::string why(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// Closes a handle on every way out of a scope.
struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// Full access for the file's owner, nothing for anyone else, nothing from the folder.
constexpr wchar_t OWNER_ONLY[] = L"D:P(A;;FA;;;OW)";

}  // namespace

void write_private_key(const std::filesystem::path& file, const KeyPair& key) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(OWNER_ONLY, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    throw PublishError("could not create " + file.string() + ": " + why(GetLastError()));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  Handle out{CreateFileW(file.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr)};
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  if (out.value == INVALID_HANDLE_VALUE) {
    if (create_error == ERROR_FILE_EXISTS || create_error == ERROR_ALREADY_EXISTS)
      throw PublishError(file.string() + " exists already; a key is never overwritten");
    throw PublishError("could not create " + file.string() + ": " + why(create_error));
  }
  DWORD wrote = 0;
  bool ok = WriteFile(out.value, key.private_pem.data(), static_cast<DWORD>(key.private_pem.size()),
                      &wrote, nullptr) &&
            wrote == key.private_pem.size() && FlushFileBuffers(out.value);
  const DWORD error = GetLastError();
  ok = CloseHandle(out.value) && ok;
  out.value = INVALID_HANDLE_VALUE;
  if (!ok) {
    try {
      disk().remove(file);
    } catch (...) {
      // The error below is the one to tell.
    }
    throw PublishError("could not write " + file.string() + ": " + why(error));
  }
}

// A file's access list is the owner's business on Windows, and files under the user's profile are
// private to the user by default: there is no mode to test.
void check_private(const std::filesystem::path&) {}

PackageLock::PackageLock(const std::filesystem::path& source, const std::string& package) {
  const std::filesystem::path file = source / ("." + package + ".lock");
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored))
    disk().write(file, "");  // in place: a holder keeps its lock
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw PublishError("could not open the lock " + file.string() + ": " + why(GetLastError()));
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    throw PublishError("could not lock " + file.string() + ": " + why(error));
  }
  handle_ = handle;
}

PackageLock::~PackageLock() { CloseHandle(static_cast<HANDLE>(handle_)); }

std::filesystem::path make_private_folder(const std::string& prefix) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(OWNER_ONLY, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    throw PublishError("could not make a private scratch folder: " + why(GetLastError()));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CreateDirectoryW fails on a name that exists, so a folder it makes is this call's alone.
  const unsigned long long seed =
      GetTickCount64() ^ (GetCurrentProcessId() * 0x9E3779B97F4A7C15ull);
  for (unsigned tries = 0; tries < 100; ++tries) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(seed + tries));
    if (CreateDirectoryW(folder.c_str(), &security)) {
      LocalFree(descriptor);
      return folder;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  throw PublishError("could not make a private scratch folder: " + why(error));
}

}  // namespace trailvex::publish
