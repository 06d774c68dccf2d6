// The desktop shell on Windows: the tray icon, its menu and notices through Shell_NotifyIcon,
// served by a thread of its own that owns a hidden window and its message loop.
//
// The page's window would need Edge WebView2, which this build does not carry: the page is served
// to the player's own browser (pageserver.h), and the window only holds the main thread until the
// app quits and offers the shell's folder picker.
#include <windows.h>
// after windows.h, which they need
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "shell.h"

namespace trailvex {

namespace {

constexpr UINT WM_TRAY_ICON = WM_APP + 1;  // the icon's callback message
constexpr UINT WM_TRAY_WORK = WM_APP + 2;  // work queued for the tray thread
constexpr UINT ICON_ID = 1;
constexpr wchar_t WINDOW_CLASS[] = L"TrailvexTrayWindow";

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Copies text into a fixed field of NOTIFYICONDATAW, cut so that it never ends inside a surrogate
// pair and always keeps its terminating zero.
template <size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  std::wstring w = wide(text);
  size_t n = std::min(w.size(), N - 1);
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = L'\0';
}

// The logo as an icon: Windows reads PNG data as an icon image directly. The stock application icon
// when the data is not usable.
HICON make_icon(const std::string& png) {
  HICON icon = nullptr;
  if (!png.empty()) {
    icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()), TRUE, 0x00030000,
                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                    LR_DEFAULTCOLOR);
  }
  return icon ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512) /* IDI_APPLICATION */);
}

// The icon's state, shared by the tray thread, the TrayIcon object and the notifier. Work for the
// tray thread is queued here and the thread woken with WM_TRAY_WORK.
struct TrayCore {
  TraySetup setup;
  std::mutex mutex;  // guards the values below
  std::deque<std::function<void()>> work;
  HWND hwnd = nullptr;
  bool ended = false;  // the thread's loop has returned
  // Tray thread only:
  std::wstring title;
  bool shown = false;
  bool stopped = false;
  HICON icon = nullptr;  // the one shown: the plain logo or the badged one
  HICON plain = nullptr, badged = nullptr;
  UINT taskbar_created = 0;
  DWORD thread_id = 0;

  // Runs `fn` on the tray thread, not waited for; dropped once the loop has ended.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (ended || !hwnd) return;
    work.push_back(std::move(fn));
    PostMessageW(hwnd, WM_TRAY_WORK, 0, 0);
  }

  // Runs `fn` on the tray thread and waits for it; false when the loop has ended.
  bool call(const std::function<void()>& fn) {
    if (GetCurrentThreadId() == thread_id) {
      fn();
      return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
      std::lock_guard lock(mutex);
      if (ended || !hwnd) return false;
      work.push_back([&fn, done = std::move(done)] {
        try {
          fn();
        } catch (...) {
          // Menu actions must not throw; one that does is dropped.
        }
        done->set_value();
      });
      PostMessageW(hwnd, WM_TRAY_WORK, 0, 0);
    }
    // A queue dropped at the end of the loop breaks the promise: that is an end too.
    try {
      finished.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  }

  NOTIFYICONDATAW data(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    nid.uFlags = flags;
    return nid;
  }

  // Tray thread: puts the icon on screen (again, after Explorer restarted).
  void add_icon() {
    if (stopped) return;
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    nid.uCallbackMessage = WM_TRAY_ICON;
    nid.hIcon = icon;
    copy_field(nid.szTip, narrow_title());
    Shell_NotifyIconW(NIM_ADD, &nid);
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    shown = true;
  }

  std::string narrow_title() const {
    if (title.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
  }

  void set_title(const std::string& text) {
    title = wide(text);
    if (!shown) return;
    NOTIFYICONDATAW nid = data(NIF_TIP | NIF_SHOWTIP);
    copy_field(nid.szTip, text);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void notify(const std::string& heading, const std::string& text) {
    if (!shown || stopped) return;
    NOTIFYICONDATAW nid = data(NIF_INFO);
    copy_field(nid.szInfoTitle, heading);
    copy_field(nid.szInfo, text);
    // The balloon shows the app's own icon (the tray's), large where the system can.
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = plain ? plain : icon;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void set_badge(bool on) {
    icon = on ? badged : plain;
    if (!shown || stopped) return;
    NOTIFYICONDATAW nid = data(NIF_ICON);
    nid.hIcon = icon;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    if (shown) {
      NOTIFYICONDATAW nid = data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      shown = false;
    }
    DestroyWindow(hwnd);
  }

  // Tray thread: the menu at the pointer; the chosen item's action runs here.
  void show_menu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    std::vector<std::string> labels = tray_menu_labels();
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == TRAY_SEPARATOR)
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      else
        AppendMenuW(menu, MF_STRING, i + 1, wide(labels[i]).c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the player clicks elsewhere only if our window is in front.
    SetForegroundWindow(hwnd);
    UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= labels.size()) run_action(labels[chosen - 1]);
  }

  bool run_action(const std::string& label) {
    std::function<void()> action;
    if (label == "Open Trailvex") action = setup.menu.open;
    if (label == "Check now") action = setup.menu.check_now;
    if (label == "Quit") action = setup.menu.quit;
    if (!action) return false;
    try {
      action();
    } catch (...) {
      // Menu actions must not throw; one that does is dropped.
    }
    return true;
  }

  void run_work() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(work);
    }
    // Nothing runs after the stop: what is left is dropped, and a caller waiting on it is told.
    for (auto& fn : batch) {
      if (stopped) break;
      fn();
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TRAY_WORK) {
      run_work();
      return 0;
    }
    if (message == WM_TRAY_ICON) {
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU: show_menu(); break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case NIN_BALLOONUSERCLICK:
        case WM_LBUTTONDBLCLK: run_action("Open Trailvex"); break;
      }
      return 0;
    }
    if (taskbar_created != 0 && message == taskbar_created) {
      if (shown) add_icon();
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<TrayCore*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      self = static_cast<TrayCore*>(create->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd = hwnd;
    }
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  // The tray thread's body: the hidden window and its loop. `ready` is set once the window exists
  // (or could not be made).
  void serve(std::promise<void>& ready) {
    thread_id = GetCurrentThreadId();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&cls);  // fails harmlessly when a second icon registered it already
    icon = plain = make_icon(setup.icon_png);
    badged = setup.badge_png.empty() ? plain : make_icon(setup.badge_png);
    taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    HWND made = CreateWindowExW(0, WINDOW_CLASS, L"Trailvex", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, this);
    {
      std::lock_guard lock(mutex);
      hwnd = made;
      if (!made) ended = true;
    }
    ready.set_value();
    if (!made) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      ended = true;
      hwnd = nullptr;
      dropped.swap(work);
    }
  }
};

class WinTray : public TrayIcon {
 public:
  explicit WinTray(TraySetup setup) : core_(std::make_shared<TrayCore>()) {
    core_->setup = std::move(setup);
    core_->title = wide(core_->setup.title);
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> made = ready->get_future();
    thread_ = std::thread([core = core_, ready] { core->serve(*ready); });
    made.wait();
  }
  ~WinTray() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void show() override {
    core_->post([core = core_.get()] {
      if (!core->shown) core->add_icon();
    });
  }
  void set_title(const std::string& title) override {
    core_->post([core = core_.get(), title] { core->set_title(title); });
  }
  void set_badge(bool on) override {
    core_->post([core = core_.get(), on] { core->set_badge(on); });
  }
  void stop() override {
    core_->post([core = core_.get()] { core->stop(); });
  }
  std::vector<std::string> menu_items() const override { return tray_menu_labels(); }
  bool activate(const std::string& label) override {
    bool found = false;
    if (!core_->call([&] { found = core_->run_action(label); })) return false;
    return found;
  }

  std::shared_ptr<TrayCore> core() const { return core_; }

 private:
  std::shared_ptr<TrayCore> core_;
  std::thread thread_;
};

// The icon a shell made last, which its notifier speaks through.
struct CurrentIcon {
  std::mutex mutex;
  std::weak_ptr<TrayCore> core;
};

// Notices go out as the icon's balloon; without an icon on screen they are dropped.
class WinNotifier : public Notifier {
 public:
  explicit WinNotifier(std::shared_ptr<CurrentIcon> current) : current_(std::move(current)) {}
  void notify(const std::string& title, const std::string& text) override {
    std::shared_ptr<TrayCore> core;
    {
      std::lock_guard lock(current_->mutex);
      core = current_->core.lock();
    }
    if (!core) return;
    core->post([core = core.get(), title, text] { core->notify(title, text); });
  }

 private:
  std::shared_ptr<CurrentIcon> current_;
};

// The shell's folder picker, in front of the browser the player clicked in: the foreground
// belongs to the browser's thread, so the picker's owner (a small topmost window of ours)
// joins that thread's input for a moment to take it. Nothing when cancelled or when the
// picker cannot be had.
std::optional<std::string> pick_folder(const std::optional<std::string>& start) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::optional<std::string> chosen;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_PPV_ARGS(&dialog)))) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(L"Choose the game folder");
    dialog->SetOkButtonLabel(L"Choose");
    IShellItem* folder = nullptr;
    if (start && SUCCEEDED(SHCreateItemFromParsingName(wide(*start).c_str(), nullptr,
                                                       IID_PPV_ARGS(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    HWND owner =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"Trailvex", WS_POPUP,
                        GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 3, 0, 0,
                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (owner) {
      DWORD front = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
      DWORD self = GetCurrentThreadId();
      bool joined = front != 0 && front != self && AttachThreadInput(front, self, TRUE);
      ShowWindow(owner, SW_SHOWNA);
      SetForegroundWindow(owner);
      if (joined) AttachThreadInput(front, self, FALSE);
    }
    if (SUCCEEDED(dialog->Show(owner))) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
          chosen = narrow(path);
          CoTaskMemFree(path);
        }
        item->Release();
      }
    }
    dialog->Release();
    if (owner) DestroyWindow(owner);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return chosen;
}

// The window without a web view: the page is served to the player's browser by the
// controller, so this window only holds the main thread until the app quits and offers the
// folder picker, one at a time.
class PickerWindow : public NativeWindow {
 public:
  explicit PickerWindow(WindowSetup setup)
      : window_(headless_shell().make_window(std::move(setup))) {}
  void show() override { window_->show(); }
  void destroy() override { window_->destroy(); }
  void run() override { window_->run(); }
  std::optional<std::string> choose_folder(
      const std::optional<std::string>& start = std::nullopt) override {
    if (picking_.exchange(true)) return std::nullopt;
    std::optional<std::string> folder;
    try {
      folder = pick_folder(start);
    } catch (...) {
      // Nothing is chosen, as when the player cancels the picker.
    }
    picking_ = false;
    return folder;
  }
  bool visible() const override { return window_->visible(); }

 private:
  std::unique_ptr<NativeWindow> window_;
  std::atomic<bool> picking_{false};
};

}  // namespace

Shell win_shell() {
  auto current = std::make_shared<CurrentIcon>();
  Shell shell;
  shell.make_tray = [current](TraySetup setup) -> std::unique_ptr<TrayIcon> {
    auto tray = std::make_unique<WinTray>(std::move(setup));
    std::lock_guard lock(current->mutex);
    current->core = tray->core();
    return tray;
  };
  shell.make_notifier = [current]() -> std::unique_ptr<Notifier> {
    return std::make_unique<WinNotifier>(current);
  };
  shell.make_window = [](WindowSetup setup) -> std::unique_ptr<NativeWindow> {
    return std::make_unique<PickerWindow>(std::move(setup));
  };
  shell.web_view = false;
  return shell;
}

}  // namespace trailvex
