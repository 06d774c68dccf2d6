// The real program end to end, as a player uses it: the GTK app in a private home folder
// against the dev companion server, a build source and a game client. Its page is read and
// clicked through the accessibility bus (what a screen reader sees), the browser is a plain
// HTTP client on the server's sign-in page, and Quit is chosen from the tray menu over D-Bus.
// Needs a display and a session bus (label gui).
#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "auth.h"
#include "kit/handoff.h"
#include "kit/builds.h"
#include "kit/checks.h"
#include "kit/dev_server.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "publish.h"
#include "system.h"
#include "desktop.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

const std::string PKG = "tolvane-coach";

using testing::eventually;

// A child process, ended and reaped at the end of the scope unless it was waited for.
struct Child {
  pid_t pid = -1;
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log) {
    pid = fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The exit status once it has ended within `seconds`; -1 when it still runs.
  int wait(double seconds) {
    int status = -1;
    eventually(
        [&] {
          int raw = 0;
          if (waitpid(pid, &raw, WNOHANG) != pid) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          pid = -1;
          return true;
        },
        seconds, 250ms);
    return status;
  }
};

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The program's tree on the accessibility bus, looked up by its process id.
class Accessible {
 public:
  explicit Accessible(pid_t pid) : pid_(pid) { atspi_init(); }

  // Every name and text in the program's tree, one per line; empty while it has none.
  std::string text() {
    std::string all;
    with_app([&](AtspiAccessible* app) {
      walk(app, [&](AtspiAccessible* node) {
        for (const std::string& piece : {name(node), text_of(node)})
          if (!piece.empty()) all += piece + "\n";
        return false;
      });
    });
    return all;
  }

  // Clicks the first node with that role and name; false when there is none yet.
  bool press(const std::string& role, const std::string& label) {
    bool pressed = false;
    with_app([&](AtspiAccessible* app) {
      walk(app, [&](AtspiAccessible* node) {
        if (name(node) != label || take(atspi_accessible_get_role_name(node, nullptr)) != role)
          return false;
        AtspiAction* action = atspi_accessible_get_action_iface(node);
        if (!action) return false;
        GError* error = nullptr;
        pressed = atspi_action_do_action(action, 0, &error);
        g_clear_error(&error);
        g_object_unref(action);
        return true;
      });
    });
    return pressed;
  }

 private:
  void with_app(const std::function<void(AtspiAccessible*)>& use) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      GError* error = nullptr;
      guint pid = atspi_accessible_get_process_id(app, &error);
      bool ours = !error && static_cast<pid_t>(pid) == pid_;
      g_clear_error(&error);
      if (ours) {
        // The page redraws every second: read it afresh, never from the library's cache.
        atspi_accessible_clear_cache(app);
        use(app);
      }
      g_object_unref(app);
      if (ours) break;
    }
    g_object_unref(desktop);
  }

  static bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit,
                   int depth = 0) {
    if (visit(node)) return true;
    if (depth > 64) return false;
    int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (!child) continue;
      bool stop = walk(child, visit, depth + 1);
      g_object_unref(child);
      if (stop) return true;
    }
    return false;
  }

  static std::string name(AtspiAccessible* node) {
    return take(atspi_accessible_get_name(node, nullptr));
  }

  static std::string text_of(AtspiAccessible* node) {
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (!text) return "";
    std::string out = take(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
    return out;
  }

  pid_t pid_;
};

// Chooses an item of the program's tray menu, which the indicator publishes on the session
// bus, as a panel does when the player clicks it. False when the menu or item is not there.
bool choose_from_tray(pid_t pid, const std::string& label) {
  const char* MENU = "/org/ayatana/NotificationItem/TolvaneCoachCompanion/Menu";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  auto call = [&](const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  };
  bool chosen = false;
  GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr);
  GVariantIter* iter = nullptr;
  if (names) g_variant_get(names, "(as)", &iter);
  const gchar* bus_name = nullptr;
  while (!chosen && iter && g_variant_iter_loop(iter, "&s", &bus_name)) {
    if (bus_name[0] != ':') continue;
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name));
    guint32 owner_pid = 0;
    if (owner) {
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
    }
    if (static_cast<pid_t>(owner_pid) != pid) continue;
    GVariant* layout = call(bus_name, MENU, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) continue;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* items = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(items) && !chosen; ++i) {
      GVariant* boxed = g_variant_get_child_value(items, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      g_variant_get_child(item, 1, "@a{sv}", &props);
      const gchar* item_label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &item_label) && label == item_label) {
        GVariant* done = call(bus_name, MENU, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        chosen = done != nullptr;
        if (done) g_variant_unref(done);
      }
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(items);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  if (iter) g_variant_iter_free(iter);
  if (names) g_variant_unref(names);
  g_object_unref(bus);
  return chosen;
}

// Whether any file under `folder` holds `secret`.
bool anywhere(const fs::path& folder, const std::string& secret) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it); it.increment(ec))
    if (it->is_regular_file() && testing::read_text(it->path()).find(secret) != std::string::npos)
      return true;
  return false;
}

// The desktop keyring is the session's, shared by every test on this display: a sign-in
// that an earlier test kept would skip the welcome these tests start from.
void forget_kept_sign_in() {
  try {
    credential_store()->clear();
  } catch (...) {
  }
}

// The desktop's default browser for a test that owns its world: an ordinary browser's entry,
// named first in the player's own MIME list, so whatever browser the computer has (a snap
// Firefox on Ubuntu) plays no part. The variables that place those folders for the program.
std::vector<std::pair<std::string, std::string>> plain_browser(const fs::path& home) {
  testing::write_text(home / ".config/mimeapps.list",
                      "[Default Applications]\ntext/html=test-browser.desktop\n"
                      "x-scheme-handler/http=test-browser.desktop\n"
                      "x-scheme-handler/https=test-browser.desktop\n");
  testing::write_text(home / ".local/share/applications/test-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Browser\nExec=/usr/bin/true %u\n");
  return {{"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()}};
}

TEST(App, SignsInInstallsUploadsAndQuits) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/with-session)";
  testing::TempDir dir;
  fs::path home = dir / "home";
  testing::GameClient client(dir.path());

  // The member build, signed with the key this copy of the app trusts.
  Files files = testing::sample_files(PKG, "end to end");
  files["Trailvex/Trailvex.toc"] =
      "## Interface: 40400\n## Title: Trailvex\n## SavedVariables: TrailvexRecords\ncore.lua\n";
  files["Trailvex/core.lua"] = "TrailvexRecords = TrailvexRecords or { rows = {} }\n";
  publish::BuildOptions build;
  build.version = "1.4.0";
  testing::make_build(dir / "builds", PKG, files, build,
                      publish::read_private_key(TRAILVEX_E2E_KEY));
  fs::path saved = client.write_records({"Elwynn", "Westfall"});
  testing::DevServer server(dir / "builds", dir / "uploads.sqlite", PKG);
  nlohmann::ordered_json settings = {{"source", server.url() + "/builds"},
                                     {"server", server.url()},
                                     {"game", client.game().string()}};
  testing::write_text(home / ".tolvane-coach-app/companion.json", settings.dump());

  // The player's browser: the program opens the sign-in address with xdg-open.
  fs::path bin = dir / "bin";
  testing::write_text(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                          (bin / "opened").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  // The game: a process named like it runs until the test closes it.
  fs::create_directories(dir / "game");
  fs::copy_file("/bin/sleep", dir / "game/Wow.exe");
  Child game((dir / "game/Wow.exe").string(), {"900"}, {}, dir / "game.log");
  ASSERT_TRUE(eventually([] { return game_running(); }, 30, 250ms));

  const char* path = std::getenv("PATH");
  auto env = plain_browser(home);
  env.insert(env.end(), {{"HOME", home.string()},
                         {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  Child app(TRAILVEX_E2E_APP, {}, env, dir / "app.log");
  auto log = [&] { return "program's output:\n" + testing::read_text(dir / "app.log"); };
  Accessible page(app.pid);

  // The welcome asks for a sign-in; its button sends the browser to the server's page.
  ASSERT_TRUE(
      eventually([&] { return page.press("push button", "Sign in with Discord"); }, 120, 250ms))
      << page.text() << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(bin / "opened"); }, 60, 250ms)) << log();
  // The browser is handed a private file that leads to the link, never the link itself.
  std::string handed = testing::read_text(bin / "opened");
  EXPECT_EQ(handed.rfind((home / ".tolvane-coach-app/open/open-").string(), 0), 0u) << handed;
  std::string address = testing::handed_over(handed);
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  EXPECT_NE(address.find("/start/"), std::string::npos) << address;
  std::string callback = testing::browse_and_sign_in(address);

  // Signed in as a member: the member build installs, and the page says which one.
  ASSERT_TRUE(eventually([&] { return page.text().find("Installed 1.4.0") != std::string::npos; },
                         240, 250ms))
      << page.text() << log();
  EXPECT_NE(page.text().find("Aerin"), std::string::npos);
  for (const auto& [file, bytes] : files)
    EXPECT_EQ(testing::read_text(client.addons() / file), bytes) << file;
  // The crest, which the document names by a short reference, is drawn: the page asked the
  // app for it (an image the page has not drawn stays hidden, out of the tree).
  EXPECT_TRUE(
      eventually([&] { return page.text().find("Velkarn crest") != std::string::npos; }, 30, 250ms))
      << page.text();

  // The records go up while the game runs, and stay in the file the game owns.
  ASSERT_TRUE(eventually([&] { return page.text().find("Sent 2 new rows.") != std::string::npos; },
                         240, 250ms))
      << page.text() << log();
  EXPECT_NE(testing::read_text(saved).find("Elwynn"), std::string::npos);

  // Once the game is closed they leave the saved file; the rest of it stays.
  game.stop();
  ASSERT_TRUE(eventually(
      [&] { return testing::read_text(saved).find("Elwynn") == std::string::npos; }, 240, 250ms))
      << testing::read_text(saved) << log();
  EXPECT_NE(testing::read_text(saved).find("TrailvexRecords"), std::string::npos);

  // The token never reached a file of the player's or the program's output.
  size_t at = callback.find("token=");
  ASSERT_NE(at, std::string::npos) << callback;
  std::string token = callback.substr(at + 6, callback.find('&', at) - at - 6);
  ASSERT_GE(token.size(), 16u);
  EXPECT_FALSE(anywhere(home, token));
  EXPECT_EQ(log().find(token), std::string::npos);
  // That token, which the browser's history keeps, was traded at once: the server no longer
  // takes it.
  httplib::Client companion(server.url());
  auto me = companion.Get("/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);

  ASSERT_TRUE(eventually([&] { return choose_from_tray(app.pid, "Quit"); }, 60, 250ms));
  EXPECT_EQ(app.wait(60), 0) << log();
}

// The player who has the page in the browser (the setting, or no web view): the real program
// serves its page on 127.0.0.1 and hands the launch address to the browser, which is Debian's
// Chromium driven through the player's path (page/player.js): the welcome, the sign-in through
// the dev server, a package ticked and installed, signing out. Skipped without node and the
// page tests' playwright-core.
TEST(App, ThePageInTheBrowserSignsInInstallsAndSignsOut) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/with-session)";
  forget_kept_sign_in();
  const fs::path driver = fs::path(TRAILVEX_SOURCE_DIR) / "desktop/tests/page/player.js";
  if (std::system("command -v node >/dev/null 2>&1") != 0 ||
      !fs::exists(driver.parent_path() / "node_modules/playwright-core"))
    GTEST_SKIP() << "node and playwright-core are needed (scripts/test installs them)";
  testing::TempDir dir;
  fs::path home = dir / "home";
  testing::GameClient client(dir.path());

  Files files = testing::sample_files(PKG, "in the browser");
  publish::BuildOptions build;
  build.version = "1.4.0";
  testing::make_build(dir / "builds", PKG, files, build,
                      publish::read_private_key(TRAILVEX_E2E_KEY));
  testing::DevServer server(dir / "builds", dir / "uploads.sqlite", PKG);
  // Nothing ticked yet, and the page in the browser: WebKit is never loaded.
  nlohmann::ordered_json settings = {{"source", server.url() + "/builds"},
                                     {"server", server.url()},
                                     {"game", client.game().string()},
                                     {"packages", nlohmann::ordered_json::array()},
                                     {"page_in_browser", true}};
  testing::write_text(home / ".tolvane-coach-app/companion.json", settings.dump());

  // The player's browser: every address the program opens is added to a file.
  fs::path bin = dir / "bin";
  testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                            (bin / "opened").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  const char* path = std::getenv("PATH");
  auto env = plain_browser(home);
  env.insert(env.end(), {{"HOME", home.string()},
                         {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  Child app(TRAILVEX_E2E_APP, {}, env, dir / "app.log");
  auto log = [&] { return "program's output:\n" + testing::read_text(dir / "app.log"); };

  fs::path shots = fs::path(TRAILVEX_BINARY_DIR) / "artifacts/page-in-browser";
  std::string command = "node '" + driver.string() + "' --opened '" + (bin / "opened").string() +
                        "' --server '" + server.url() + "' --name Aerin --out '" + shots.string() +
                        "' > '" + (dir / "player.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << testing::read_text(dir / "player.log") << log();
  for (const auto& [file, bytes] : files)
    EXPECT_EQ(testing::read_text(client.addons() / file), bytes) << file;
  // No web view was made: the program never loaded WebKit.
  std::string maps = testing::read_text("/proc/" + std::to_string(app.pid) + "/maps");
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);

  ASSERT_TRUE(eventually([&] { return choose_from_tray(app.pid, "Quit"); }, 60, 250ms));
  EXPECT_EQ(app.wait(60), 0) << log();
}

// WebKitGTK that cannot be loaded (here a file in its name that is no library, found first
// through the loader's path): the first start still shows the page, in the browser.
TEST(App, AWebViewThatCannotStartOpensThePageInTheBrowser) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/with-session)";
  forget_kept_sign_in();
  testing::TempDir dir;
  fs::path home = dir / "home";
  testing::write_text(dir / "lib/libwebkit2gtk-4.1.so.0", "not a library");
  // The player's browsers: Chromium, which makes the page an app window of its own, and the
  // desktop's opener; each writes how it was started.
  fs::path bin = dir / "bin";
  for (const char* browser : {"xdg-open", "chromium"}) {
    testing::write_text(bin / browser,
                        "#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> \"" +
                            (bin / "opened").string() + "\"\n");
    fs::permissions(bin / browser, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  Child app(TRAILVEX_E2E_APP, {},
            {{"HOME", home.string()},
             {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"LD_LIBRARY_PATH", (dir / "lib").string()}},
            dir / "app.log");
  auto log = [&] { return "program's output:\n" + testing::read_text(dir / "app.log"); };
  // No sign-in yet: the welcome is shown at the first start, here in Chromium's app window,
  // started with a private file that leads to the launch address.
  ASSERT_TRUE(eventually([&] { return fs::exists(bin / "opened"); }, 120, 250ms)) << log();
  std::string started = testing::read_text(bin / "opened");
  started = started.substr(0, started.find('\n'));
  const std::string head = "chromium --app=file://";
  ASSERT_EQ(started.rfind(head, 0), 0u) << started;
  EXPECT_EQ(started.find("/launch/"), std::string::npos) << "a secret on a command line";
  std::string address = testing::handed_over(started.substr(head.size()));
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  EXPECT_NE(address.find("/launch/"), std::string::npos) << address;
  const std::string origin = address.substr(0, address.find("/launch/"));
  httplib::Client browser(origin);
  auto launched = browser.Get(address.substr(origin.size()).c_str());
  ASSERT_TRUE(launched) << log();
  EXPECT_EQ(launched->status, 200);
  EXPECT_NE(launched->body.find("sessionStorage"), std::string::npos);
  // Used, the file is gone.
  EXPECT_TRUE(eventually([&] { return !fs::exists(started.substr(head.size())); }, 10, 100ms));
  ASSERT_TRUE(eventually([&] { return choose_from_tray(app.pid, "Quit"); }, 60, 250ms));
  EXPECT_EQ(app.wait(60), 0) << log();
}

// Ubuntu's default browser is a snap, which may not read the hidden data folder where the
// hand-off files lie. With such a browser as the desktop's default (a snap's entry in snapd's
// folder, started by xdg-utils' own xdg-open), the real program hands it the page's launch
// address and the sign-in's start link themselves, the browser opens both, the player signs
// in, and the log says which way was taken without either address.
TEST(App, ASandboxedDefaultBrowserOpensThePageAndTheSignIn) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (scripts/with-session)";
  if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-utils is needed";
  forget_kept_sign_in();
  testing::TempDir dir;
  fs::path home = dir / "home";
  testing::GameClient client(dir.path());
  fs::create_directories(dir / "builds");
  testing::DevServer server(dir / "builds", dir / "uploads.sqlite", PKG);
  nlohmann::ordered_json settings = {{"source", server.url() + "/builds"},
                                     {"server", server.url()},
                                     {"game", client.game().string()},
                                     {"packages", nlohmann::ordered_json::array()},
                                     {"page_in_browser", true}};
  testing::write_text(home / ".tolvane-coach-app/companion.json", settings.dump());

  // The snap's browser: every address it is started with is added to a file.
  const fs::path firefox = dir / "snap/bin/firefox", opened = dir / "opened";
  testing::write_text(firefox, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + opened.string() + "\"\n");
  fs::permissions(firefox, fs::perms::owner_all);
  const fs::path entry = dir / "var/lib/snapd/desktop/applications/firefox_firefox.desktop";
  testing::write_text(entry,
                      "[Desktop Entry]\nName=Firefox Web Browser\nExec=env "
                      "BAMF_DESKTOP_FILE_HINT=" +
                          entry.string() + " " + firefox.string() +
                          " %u\nType=Application\nMimeType=text/html;"
                          "x-scheme-handler/http;x-scheme-handler/https;\n"
                          "X-SnapInstanceName=firefox\n");
  testing::write_text(home / ".config/mimeapps.list",
                      "[Default Applications]\ntext/html=firefox_firefox.desktop\n"
                      "x-scheme-handler/http=firefox_firefox.desktop\n"
                      "x-scheme-handler/https=firefox_firefox.desktop\n");

  Child app(TRAILVEX_E2E_APP, {},
            {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"XDG_DATA_HOME", (home / ".local/share").string()},
             {"XDG_DATA_DIRS", "/usr/share:" + (dir / "var/lib/snapd/desktop").string()},
             {"XDG_CURRENT_DESKTOP", "X-Generic"}},
            dir / "app.log");
  auto log = [&] { return "program's output:\n" + testing::read_text(dir / "app.log"); };
  auto line = [&](size_t n) {
    std::string text = fs::exists(opened) ? testing::read_text(opened) : std::string();
    for (size_t i = 0; i < n; ++i) text = text.substr(std::min(text.size(), text.find('\n') + 1));
    return text.substr(0, text.find('\n'));
  };

  // The page: the browser is started with the launch address, and no hand-off file is made.
  ASSERT_TRUE(eventually([&] { return !line(0).empty(); }, 120, 250ms)) << log();
  const std::string launch = line(0);
  ASSERT_EQ(launch.rfind("http://127.0.0.1:", 0), 0u) << launch;
  ASSERT_NE(launch.find("/launch/"), std::string::npos) << launch;
  const std::string origin = launch.substr(0, launch.find("/launch/"));
  httplib::Client page(origin);
  auto launched = page.Get(launch.substr(origin.size()).c_str());
  ASSERT_TRUE(launched) << log();
  ASSERT_EQ(launched->status, 200);
  const std::string mark = "sessionStorage.setItem('trailvex','";
  const size_t at = launched->body.find(mark);
  ASSERT_NE(at, std::string::npos) << launched->body;
  const httplib::Headers headers = {
      {"Origin", origin}, {"X-Trailvex-Session", launched->body.substr(at + mark.size(), 64)}};
  auto call = [&](const std::string& method, const std::string& args = "[]") {
    auto answer = page.Post(("/api/" + method).c_str(), headers, args, "application/json");
    return answer && answer->status == 200 ? nlohmann::ordered_json::parse(answer->body)
                                           : nlohmann::ordered_json();
  };

  // The sign-in: the same browser gets the start link itself, and the sign-in finishes there.
  ASSERT_FALSE(call("sign_in").is_discarded());
  ASSERT_TRUE(eventually([&] { return !line(1).empty(); }, 60, 250ms)) << log();
  const std::string start = line(1);
  ASSERT_EQ(start.rfind("http://127.0.0.1:", 0), 0u) << start;
  ASSERT_NE(start.find("/start/"), std::string::npos) << start;
  testing::browse_and_sign_in(start);
  EXPECT_TRUE(eventually(
      [&] { return call("state").value("name", nlohmann::ordered_json()) == "Aerin"; }, 60, 250ms))
      << call("state").dump() << log();

  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home / ".tolvane-coach-app/open") ||
              fs::is_empty(home / ".tolvane-coach-app/open", ec));
  const std::string trail = testing::read_text(home / ".tolvane-coach-app/trailvex.log");
  EXPECT_NE(trail.find("firefox_firefox.desktop is a snap"), std::string::npos) << trail;
  EXPECT_EQ(trail.find(launch.substr(launch.find("/launch/"))), std::string::npos) << trail;
  EXPECT_EQ(trail.find(start.substr(start.find("/start/"))), std::string::npos) << trail;
  call("quit");
  EXPECT_EQ(app.wait(60), 0) << log();
}
}  // namespace
}  // namespace trailvex
