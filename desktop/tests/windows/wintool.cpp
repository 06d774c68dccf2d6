// What the Windows program's tests under Wine need from inside the prefix, as one small program.
// Copied as tasklist.exe it stands in for Windows' tasklist (Wine's own lists no process): the
// running processes, one CSV line each without a header, as `tasklist /FO CSV /NH` prints them.
// Copied as Wow.exe it is the game: it waits until it is killed. Otherwise:
//   wintool press <title> <yes|no|ok>
//                                  presses a button of the message box with that title; status 1
//                                  when there is no such box
//   wintool credential <target> <text>
//                                  status 0 when the generic credential exists and its secret
//                                  holds the text, 1 when it does not hold it, 2 when it is missing
//                                  (never prints the secret)
//   wintool forget <target>        removes the generic credential, if there is one
//   wintool remember <target> <text>
//                                  stores the text as the secret of a generic credential, as
//                                  the app stores its session
//   wintool shortcut <file.lnk>    prints the shortcut's target and then its arguments, one
//                                  line each (status 1 when it cannot be read)
//   wintool hold-lock              holds the app's single-instance lock, as a copy too old to
//                                  answer the quit request would, until it is killed
#include <windows.h>
// after windows.h, which they need
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincred.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int tasklist() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    std::printf("\"%s\",\"%lu\",\"Console\",\"1\",\"1,024 K\"\r\n", utf8(entry.szExeFile).c_str(),
                static_cast<unsigned long>(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  return 0;
}

struct Search {
  const wchar_t* title;
  HWND found = nullptr;
};

BOOL CALLBACK match(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t cls[64] = {};
  wchar_t title[256] = {};
  GetClassNameW(window, cls, 64);
  GetWindowTextW(window, title, 256);
  if (std::wstring(cls) == L"#32770" && std::wstring(title) == search->title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

int press(const wchar_t* title, const std::wstring& button) {
  int id = button == L"yes" ? IDYES : button == L"no" ? IDNO : IDOK;
  Search search{title};
  EnumWindows(match, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return 1;
  HWND control = GetDlgItem(search.found, id);
  if (!control) return 1;
  PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(control));
  return 0;
}

int credential(const wchar_t* target, const wchar_t* wanted) {
  PCREDENTIALW record = nullptr;
  if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &record)) return 2;
  std::string secret(reinterpret_cast<const char*>(record->CredentialBlob),
                     record->CredentialBlobSize);
  CredFree(record);
  return secret.find(utf8(wanted)) != std::string::npos ? 0 : 1;
}

int forget(const wchar_t* target) {
  if (CredDeleteW(target, CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND) return 0;
  return 1;
}

int remember(const wchar_t* target, const wchar_t* text) {
  std::string secret = utf8(text);
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = const_cast<wchar_t*>(target);
  record.CredentialBlobSize = static_cast<DWORD>(secret.size());
  record.CredentialBlob = reinterpret_cast<BYTE*>(secret.data());
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  record.UserName = const_cast<wchar_t*>(L"Trailvex");
  return CredWriteW(&record, 0) ? 0 : 1;
}

int shortcut(const wchar_t* file) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  int status = 1;
  wchar_t target[MAX_PATH * 4] = {};
  wchar_t arguments[1024] = {};
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file, STGM_READ)) &&
      SUCCEEDED(link->GetPath(target, MAX_PATH * 4, nullptr, SLGP_RAWPATH)) &&
      SUCCEEDED(link->GetArguments(arguments, 1024))) {
    std::printf("%s\n%s\n", utf8(target).c_str(), utf8(arguments).c_str());
    status = 0;
  }
  if (persist) persist->Release();
  if (link) link->Release();
  CoUninitialize();
  return status;
}

int hold_lock() {
  HANDLE lock = CreateMutexW(nullptr, FALSE, L"TolvaneCoachCompanion");
  if (!lock || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  Sleep(INFINITE);
  return 0;
}

// The program's own file name, in lower case.
std::wstring own_name() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  size_t cut = name.find_last_of(L"\\/");
  if (cut != std::wstring::npos) name.erase(0, cut + 1);
  CharLowerW(name.data());
  return name;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self = own_name();
  if (self == L"tasklist.exe") return tasklist();
  if (self == L"wow.exe") {
    Sleep(INFINITE);
    return 0;
  }
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"press" && argc == 4) return press(argv[2], argv[3]);
  if (command == L"credential" && argc == 4) return credential(argv[2], argv[3]);
  if (command == L"forget" && argc == 3) return forget(argv[2]);
  if (command == L"remember" && argc == 4) return remember(argv[2], argv[3]);
  if (command == L"shortcut" && argc == 3) return shortcut(argv[2]);
  if (command == L"hold-lock" && argc == 2) return hold_lock();
  std::fprintf(stderr,
               "usage: wintool press <title> <yes|no|ok> | credential <target> <text> | forget "
               "<target> | remember <target> <text> | shortcut <file.lnk> | hold-lock\n");
  return 2;
}
