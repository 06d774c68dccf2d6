// What the Windows program's tests under Wine need from inside the prefix, as one small program.
// Copied as tasklist.exe it stands in for Windows' tasklist (Wine's own lists no process): the
// running processes, one CSV line each without a header, as `tasklist /FO CSV /NH` prints them.
// Copied as Wow.exe it is the game: it waits until it is killed. Otherwise:
//   wintool choose <title> <folder>
//                                  answers the folder dialog with that title with the folder, as a
//                                  player who types it and presses the dialog's button; status 1
//                                  when there is no such dialog
//   wintool credential <target> <text>
//                                  status 0 when the generic credential exists and its secret
//                                  holds the text, 1 when it does not hold it, 2 when it is missing
//                                  (never prints the secret)
//   wintool forget <target>        removes the generic credential, if there is one
//   wintool resources <program>    prints the program's version strings, its version numbers,
//                                  how many images its first icon holds and its manifest (on
//                                  one line), one "key=value" line each; status 1 when it has
//                                  no version information
//   wintool remember <target> <text>
//                                  stores the text as the secret of a generic credential, as
//                                  the app stores its session
//   wintool shortcut <file.lnk>    prints the shortcut's target and then its arguments, one
//                                  line each (status 1 when it cannot be read)
//   wintool texts <title part>     waits up to 60 s for a visible window whose title holds the
//                                  text and prints its title, then each visible child's class
//                                  and text ("Static: Welcome to ..."), each picture control
//                                  showing an image as "picture"; status 1 when no such window
//                                  came
//   wintool press <title part> <button>
//                                  waits up to 60 s for a visible window whose title holds the
//                                  text and which shows an enabled button of that label ("&"
//                                  marks left out), and presses it as a player's click does;
//                                  status 1 when none came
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
  bool part = false;  // the title holds the text, rather than being it
  HWND found = nullptr;
};

BOOL CALLBACK match(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  const std::wstring seen(title);
  if (IsWindowVisible(window) &&
      (search->part ? seen.find(search->title) != std::wstring::npos : seen == search->title)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_window(const wchar_t* title) {
  Search search{title};
  EnumWindows(match, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The dialog's first visible edit box: where a name or a path is typed.
BOOL CALLBACK first_edit(HWND window, LPARAM data) {
  wchar_t cls[32] = {};
  GetClassNameW(window, cls, 32);
  if (IsWindowVisible(window) && std::wstring(cls) == L"Edit") {
    *reinterpret_cast<HWND*>(data) = window;
    return FALSE;
  }
  return TRUE;
}

int choose(const wchar_t* title, const wchar_t* folder) {
  HWND dialog = find_window(title);
  if (!dialog) return 1;
  // The folder typed and the button pressed; a dialog that only went into the folder is
  // pressed once more with nothing typed, which chooses the folder it shows.
  for (const wchar_t* typed : {folder, L""}) {
    HWND edit = nullptr;
    EnumChildWindows(dialog, first_edit, reinterpret_cast<LPARAM>(&edit));
    if (!edit) return 1;
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed));
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    for (int i = 0; i < 20 && IsWindow(dialog) && IsWindowVisible(dialog); ++i) Sleep(100);
    if (!IsWindow(dialog) || !IsWindowVisible(dialog)) return 0;
  }
  return 1;
}

BOOL CALLBACK print_child(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t cls[64] = {}, text[1024] = {};
  GetClassNameW(window, cls, 64);
  GetWindowTextW(window, text, 1024);
  // A picture control showing an image; its bitmap belongs to the other process, so only that
  // it holds one can be told from here.
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  if (std::wstring(cls) == L"Static" && (style & SS_TYPEMASK) == SS_BITMAP &&
      SendMessageW(window, STM_GETIMAGE, IMAGE_BITMAP, 0))
    std::printf("picture\n");
  if (text[0]) std::printf("%s: %s\n", utf8(cls).c_str(), utf8(text).c_str());
  return TRUE;
}

int texts(const wchar_t* part) {
  Search search{part, true};
  for (int i = 0; i < 600 && !search.found; ++i) {
    EnumWindows(match, reinterpret_cast<LPARAM>(&search));
    if (!search.found) Sleep(100);
  }
  if (!search.found) return 1;
  Sleep(1000);  // the page's texts are set once it is shown
  wchar_t title[256] = {};
  GetWindowTextW(search.found, title, 256);
  std::printf("title: %s\n", utf8(title).c_str());
  EnumChildWindows(search.found, print_child, 0);
  std::fflush(stdout);
  return 0;
}

struct Press {
  const wchar_t* title;
  std::wstring label;
  HWND button = nullptr;
};

// A visible, enabled button of the label, "&" marks left out.
BOOL CALLBACK labelled(HWND window, LPARAM data) {
  auto* press = reinterpret_cast<Press*>(data);
  wchar_t cls[32] = {}, text[256] = {};
  GetClassNameW(window, cls, 32);
  GetWindowTextW(window, text, 256);
  std::wstring shown;
  for (const wchar_t* c = text; *c; ++c)
    if (*c != L'&') shown += *c;
  if (std::wstring(cls) == L"Button" && IsWindowVisible(window) && IsWindowEnabled(window) &&
      shown == press->label) {
    press->button = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK with_button(HWND window, LPARAM data) {
  auto* press = reinterpret_cast<Press*>(data);
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  if (IsWindowVisible(window) && std::wstring(title).find(press->title) != std::wstring::npos)
    EnumChildWindows(window, labelled, data);
  return press->button ? FALSE : TRUE;
}

// The click as the button's own window tells it to its dialog: WM_COMMAND with its id, posted,
// so that a dialog that runs a long step on it never holds this program.
int press(const wchar_t* title, const wchar_t* label) {
  Press search{title, label};
  for (int i = 0; i < 600 && !search.button; ++i) {
    EnumWindows(with_button, reinterpret_cast<LPARAM>(&search));
    if (!search.button) Sleep(100);
  }
  if (!search.button) return 1;
  Sleep(500);  // a page's buttons are set once it is shown
  PostMessageW(GetParent(search.button), WM_COMMAND,
               MAKEWPARAM(GetDlgCtrlID(search.button), BN_CLICKED),
               reinterpret_cast<LPARAM>(search.button));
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

int resources(const wchar_t* program) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(program, &ignored);
  if (size == 0) return 1;
  std::string info(size, '\0');
  if (!GetFileVersionInfoW(program, 0, size, info.data())) return 1;
  for (const wchar_t* key : {L"ProductName", L"FileDescription", L"ProductVersion", L"FileVersion",
                             L"Build", L"OriginalFilename"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
      std::printf("%s=%s\n", utf8(key).c_str(), utf8(value).c_str());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
    std::printf("numbers=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});
  HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return 1;
  // The first icon group (resource type 14): its header's third word is the number of images.
  // The manifest is resource 1 of type 24.
  struct Found {
    LPWSTR name = nullptr;
  } first;
  EnumResourceNamesW(
      module, MAKEINTRESOURCEW(14),
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        reinterpret_cast<Found*>(found)->name = name;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&first));
  if (HRSRC group =
          first.name ? FindResourceW(module, first.name, MAKEINTRESOURCEW(14)) : nullptr) {
    const WORD* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
    if (header) std::printf("icons=%u\n", unsigned{header[2]});
  }
  if (HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    std::string line(text, SizeofResource(module, manifest));
    for (char& c : line)
      if (c == '\r' || c == '\n') c = ' ';
    std::printf("manifest=%s\n", line.c_str());
  }
  FreeLibrary(module);
  return 0;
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
  if (command == L"choose" && argc == 4) return choose(argv[2], argv[3]);
  if (command == L"credential" && argc == 4) return credential(argv[2], argv[3]);
  if (command == L"forget" && argc == 3) return forget(argv[2]);
  if (command == L"resources" && argc == 3) return resources(argv[2]);
  if (command == L"remember" && argc == 4) return remember(argv[2], argv[3]);
  if (command == L"shortcut" && argc == 3) return shortcut(argv[2]);
  if (command == L"hold-lock" && argc == 2) return hold_lock();
  if (command == L"texts" && argc == 3) return texts(argv[2]);
  if (command == L"press" && argc == 4) return press(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: wintool choose <title> <folder> | credential <target> <text> | forget "
               "<target> | resources <program> | remember <target> <text> | shortcut <file.lnk> "
               "| hold-lock | texts <title part>\n");
  return 2;
}
