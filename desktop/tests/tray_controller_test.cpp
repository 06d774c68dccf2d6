// The controller with the headless shell, the real account, updater and uploader, against a
// fake companion server and a folder build source.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "catalog.h"
#include "kit/builds.h"
#include "kit/checks.h"
#include "kit/companion_server.h"
#include "kit/game_client.h"
#include "kit/http_server.h"
#include "kit/stamp_override.h"
#include "kit/stand_in_tools.h"
#include "kit/temp_dir.h"
#include "release_testing.h"
#include "shell_testing.h"
#include "desktop_testing.h"
#include "disk.h"
#include "log.h"
#include "system_testing.h"
#include "tray.h"
#include "tray_testing.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string PKG = "tolvane-coach";

using testing::eventually;

// The threads of this process, as the kernel lists them.
int task_count() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The memory mappings of this process; each thread stack that is never released keeps two.
int mapping_count() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A session store that counts what is asked of it and may answer slowly, as a locked or busy
// keyring does.
struct CountingStore : MemoryStore {
  std::atomic<int> loads{0}, saves{0}, clears{0};
  std::atomic<int> delay_ms{0};
  std::optional<ordered_json> load() override {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    return MemoryStore::load();
  }
  void save(const ordered_json& session) override {
    ++saves;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    MemoryStore::save(session);
  }
  void clear() override {
    ++clears;
    MemoryStore::clear();
  }
};

struct App {
  TempDir dir;
  testing::EnvOverride home{"HOME", dir.path().string()};
  testing::GameClient client{dir.path()};
  testing::CompanionServer server;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<Account> account;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Uploader> uploader;
  // The game-running test; a test may make it fail the way a broken process listing would.
  std::shared_ptr<std::function<bool()>> running =
      std::make_shared<std::function<bool()>>([] { return false; });
  std::shared_ptr<HeadlessNotifier> notifier = std::make_shared<HeadlessNotifier>();
  HeadlessWindow* window = nullptr;
  HeadlessTray* tray_icon = nullptr;
  std::unique_ptr<Tray> tray;
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  // The shell's kind of window, and what the window was given to call when its web view fails.
  bool web_view = true;
  // The shell comes as the program's shells do, with the notifier of the system the flags name.
  bool platform_notifier = false;
  std::function<void()> no_web_view;

  explicit App(bool signed_in = false, bool skipped = false) {
    server.set_catalog_body(Catalog::built_in().dump());
    if (signed_in)
      store->save(ordered_json{{"token", server.add_token("tok-1")},
                               {"expires_at", 4102444800},
                               {"name", "Aerin"},
                               {"prerelease", false}});
    Settings s;
    s.source = (dir / "source").string();
    s.server = server.url();
    s.game = client.game().string();
    s.skipped_signin = skipped;
    s.path = dir / "data" / "companion.json";
    settings = std::make_shared<SharedSettings>(s);
    account = std::make_shared<Account>(server.url(), store);
    updater = std::make_shared<Updater>(
        *settings, testing::test_keys(), [r = running] { return (*r)(); }, STAMP, account.get(),
        std::make_shared<Catalog>(std::nullopt));
    uploader = std::make_shared<Uploader>(*settings, account.get(), [] { return false; });
  }

  Tray& make(bool show = true, bool make_window = true) {
    TrayOptions options;
    options.settings = settings;
    options.account = account;
    options.updater = updater;
    options.uploader = uploader;
    options.show = show;
    options.make_window = make_window;
    options.shell.web_view = web_view;
    options.shell.make_window = [this](WindowSetup setup) {
      no_web_view = setup.no_web_view;
      auto w = std::make_unique<HeadlessWindow>(std::move(setup));
      window = w.get();
      return std::unique_ptr<NativeWindow>(std::move(w));
    };
    options.shell.make_tray = [this](TraySetup setup) {
      auto t = std::make_unique<HeadlessTray>(std::move(setup));
      tray_icon = t.get();
      return std::unique_ptr<TrayIcon>(std::move(t));
    };
    options.shell.make_notifier = [this] {
      struct Forward : Notifier {
        std::shared_ptr<HeadlessNotifier> to;
        void notify(const std::string& t, const std::string& x) override { to->notify(t, x); }
        void set_app(const std::string& icon, std::function<void()> open) override {
          to->set_app(icon, std::move(open));
        }
      };
      auto f = std::make_unique<Forward>();
      f->to = notifier;
      return std::unique_ptr<Notifier>(std::move(f));
    };
    options.open_browser = [this](const std::string& url) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(url);
    };
    if (platform_notifier) options.shell = with_platform_notifier(std::move(options.shell));
    tray = std::make_unique<Tray>(std::move(options));
    return *tray;
  }
  std::vector<std::string> notices() { return notifier->texts(); }
  std::vector<std::string> addresses() {
    std::lock_guard lock(opened_mutex);
    return opened;
  }

  // Runs the controller on its own thread, as main would; the fixture quits and joins it
  // even when an assertion ends the test early.
  std::thread runner;
  void start() {
    runner = std::thread([this] { tray->run(); });
  }
  void stop() {
    if (tray) tray->quit();
    if (runner.joinable()) runner.join();
  }
  ~App() { stop(); }
};

// A status of one line of the whole pass, and a package's line.
PassStatus pass_line(const std::string& text, bool names_app = false) {
  return PassStatus{{{"", text, names_app}}};
}
PassStatus::Line package_line(const std::string& package, const std::string& text) {
  const Package* known = find_package(package);
  return {package, text, known && known->name == APP_NAME};
}

TEST(Tooltip, OneLineCutAfter127Characters) {
  // A status whose first line is of the package named as the app does not get the name twice;
  // another package's status, or one whose name only starts the same, gets the prefix.
  struct Case {
    PassStatus status;
    std::string tip;
  } cases[] = {
      {{{package_line("tolvane-coach", "Trailvex: up to date")}}, "Trailvex: up to date"},
      {{{package_line("tolvane-coach", "Trailvex abc, up to date")}}, "Trailvex abc, up to date"},
      {{{package_line("tolvane-coach", "Trailvex: up to date"),
         package_line("annalore", "Annalore: up to date")}},
       "Trailvex: up to date; Annalore: up to date"},
      {{{package_line("annalore", "Annalore: up to date"),
         package_line("tolvane-coach", "Trailvex: up to date")}},
       "Trailvex: Annalore: up to date; Trailvex: up to date"},
      {pass_line("Check failed: no network"), "Trailvex: Check failed: no network"},
      {{{package_line("trailvex-mail", "TrailvexMail: up to date")}},
       "Trailvex: TrailvexMail: up to date"},
      // The app speaking of itself, and a break inside a line, which stays one line.
      {pass_line("Trailvex found no game folder.", true), "Trailvex found no game folder."},
      {pass_line("Check failed: the server said\r\nno"),
       "Trailvex: Check failed: the server said; no"},
  };
  for (const Case& c : cases) EXPECT_EQ(tooltip(c.status), c.tip) << c.status.text();
  PassStatus status;
  for (int i = 0; i < 10; ++i)
    status.lines.push_back({"", "Line number " + std::to_string(i) + " is long", false});
  std::string tip = tooltip(status);
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.rfind("Trailvex: Line number 0 is long; Line number 1", 0), 0u);
  EXPECT_EQ(tip.find('\n'), std::string::npos);
  // Characters, not bytes: 127 of them, none cut in half.
  std::string wide = tooltip(pass_line(std::string(200, 'x') + "\u00e9"));
  EXPECT_EQ(utf8_length(wide), 127u);
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "\u00e9";
  EXPECT_EQ(utf8_length(tooltip(pass_line(accents))), 127u);
  EXPECT_EQ(tooltip(pass_line(accents)).size(), 10u + 117u * 2u);
}

TEST(Tooltip, TheStatusLineEndsWithTheTimeOfTheLastCheck) {
  testing::EnvOverride zone("TZ", "UTC");
  tzset();
  EXPECT_EQ(clock_text(0), "00:00");
  EXPECT_EQ(clock_text(1796117400), "09:30");  // 2026-12-01T09:30:00Z
  EXPECT_EQ(clock_text(1796117400 + 14 * 3600 + 59), "23:30");
  const PassStatus current{{package_line("tolvane-coach", "Trailvex: up to date")}};
  EXPECT_EQ(status_line(current, std::nullopt), "Trailvex: up to date");
  EXPECT_EQ(status_line(current, 1796117400.7), "Trailvex: up to date (checked 09:30)");
  EXPECT_EQ(status_line(pass_line("Check failed: no network"), 1796117400),
            "Trailvex: Check failed: no network (checked 09:30)");
  // A long status gives way: the time of the check is always there, 127 characters in all.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  std::string line = status_line(pass_line(accents), 1796117400);
  EXPECT_EQ(utf8_length(line), 127u);
  EXPECT_TRUE(line.ends_with("\u00e9 (checked 09:30)")) << line;
}

TEST(Tooltip, TheBadgeShowsForAWaitingBuildOrAFailure) {
  auto with = [](std::initializer_list<PackageState> states) {
    std::map<std::string, PackageStatus> packages;
    int i = 0;
    for (PackageState state : states) {
      PackageStatus status;
      status.state = state;
      packages["p" + std::to_string(i++)] = status;
    }
    return packages;
  };
  struct Case {
    bool failed;
    std::map<std::string, PackageStatus> packages;
    bool badge;
  } cases[] = {
      {false, with({}), false},
      {false, with({PackageState::current, PackageState::locked, PackageState::none}), false},
      {false, with({PackageState::installed, PackageState::signin, PackageState::needs}), false},
      {false, with({PackageState::current, PackageState::waiting}), true},
      {false, with({PackageState::error, PackageState::current}), true},
      {true, with({PackageState::current}), true},
      {true, with({}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_a_look(c.failed, c.packages), c.badge);
}

TEST(Controller, FailingPassSetsStatusTooltipAndNotifiesEveryTime) {
  App app(true);
  // A failure that is not an Error ends the pass: here the process listing breaks.
  *app.running = []() -> bool { throw std::runtime_error("cannot list processes"); };
  Tray& tray = app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] { return app.tray_icon->title() != "Trailvex"; }));
  std::string title = app.tray_icon->title();
  // The player reads a sentence, not the program's own words; those go to the log.
  const std::string status = "Check failed: " + std::string(UNEXPECTED_FAILURE);
  EXPECT_EQ(title, tooltip(pass_line(status)));
  EXPECT_TRUE(title.starts_with("Trailvex: Check failed: something went wrong inside Trailvex"));
  EXPECT_EQ(title.find("cannot list processes"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return !app.notices().empty(); }));
  EXPECT_EQ(app.notices()[0], status);
  // The tray shows its badge, and its status line the time of the check.
  EXPECT_TRUE(eventually([&] { return app.tray_icon->badge(); }));
  EXPECT_TRUE(eventually([&] { return !app.tray_icon->status().empty(); }));
  const std::string line = app.tray_icon->status();
  EXPECT_TRUE(line.starts_with("Trailvex: Check failed: something went wrong")) << line;
  EXPECT_NE(line.find(" (checked "), std::string::npos) << line;
  tray.wake.set();
  EXPECT_TRUE(eventually([&] { return app.notices().size() >= 2; }))
      << "a failed pass is told after every pass";
  app.stop();
}

TEST(Controller, APassRefusedBySystemSaysWhatToDo) {
  App app(true);
  // A folder the account may not write in: the pass's disk failure is told with its cause
  // and the next step, not in the library's words.
  fs::path denied = app.dir / "Program Files" / "World of Warcraft" / "Interface" / "x.lua";
  *app.running = [denied]() -> bool {
    throw fs::filesystem_error("cannot write", denied,
                               std::make_error_code(std::errc::permission_denied));
  };
  app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] { return app.tray_icon->title() != "Trailvex"; }));
  ASSERT_TRUE(eventually([&] { return !app.notices().empty(); }));
  EXPECT_EQ(app.notices()[0], "Check failed: Your account may not change files in " +
                                  (app.dir / "x").parent_path().string() +
                                  ". Give it the right to, then choose Check now.");
  app.stop();
}

// A list of addons the server cannot give is not dropped in silence: the page keeps the last
// rows, and the log says why they are old.
TEST(Controller, AFailedCatalogRefreshIsLoggedAndTheLastRowsStay) {
  App app(true);
  fs::create_directories(data_dir());  // the log's folder
  app.server.reply("GET", "/catalog", {200, "<html>not a list</html>"});
  Tray& tray = app.make(false, false);
  const std::vector<CatalogEntry> rows = app.updater->catalog().entries();
  app.start();
  ASSERT_TRUE(eventually([&] { return app.updater->checked_at().has_value(); }));
  app.stop();
  EXPECT_NE(testing::read_text(log_path()).find(" catalog: no package list"), std::string::npos);
  EXPECT_EQ(app.updater->catalog().entries(), rows);
  EXPECT_EQ(tray.ui_state()["addons"].size(), rows.size());
}

// The server stops taking the player's token (the catalog answers 401, and so does the
// renewal): the page no longer shows the sign-in, says it ended with the way back, and the
// player is told once, whatever later passes and looks find.
TEST(Controller, ASignInTheServerRefusesIsToldOnceAndNotShown) {
  App app(true);
  const std::string refused = R"({"error": "invalid_token"})";
  app.server.reply("GET", "/catalog", {401, refused});
  app.server.reply("POST", "/auth/refresh", {401, refused});
  app.server.reply("POST", "/upload", {401, refused});
  Tray& tray = app.make(false, false);
  EXPECT_EQ(tray.ui_state()["signed_in"], true);
  app.start();
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["signin"]["ended"] == true; }));
  ordered_json doc = tray.ui_state();
  EXPECT_EQ(doc["signed_in"], false);
  EXPECT_EQ(doc["name"], nullptr);
  EXPECT_FALSE(app.store->load()) << "the refused sign-in is forgotten";
  ASSERT_TRUE(eventually([&] {
    const auto n = app.notices();
    return std::count(n.begin(), n.end(), ENDED_NOTICE) == 1;
  }));
  tray.wake.set();
  tray.upload_wake.set();
  ASSERT_TRUE(eventually([&] { return app.server.requests_to("/catalog").size() >= 2; }));
  std::this_thread::sleep_for(300ms);
  const auto notices = app.notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), ENDED_NOTICE), 1) << "told once";
  for (const std::string& notice : notices)
    EXPECT_EQ(notice.find("Sign-in failed"), std::string::npos) << notice;
  app.stop();
  // A new sign-in, or signing out, puts the notice away.
  app.account->sign_out();
  EXPECT_FALSE(app.account->ended());
}

// A settings file that could not be read whole: the notice sends the player to the page, once;
// the page says what went back to its default and where the old file is kept.
TEST(Controller, ADamagedSettingsFileIsExplainedOnThePage) {
  App app(true);
  testing::write_text(app.dir / "old" / "companion.json", R"({"server": 7, "sharing": "no"})");
  const Settings loaded = Settings::load(app.dir / "old" / "companion.json");
  ASSERT_TRUE(loaded.damaged);
  app.settings->update([&](Settings& s) { s.damaged = loaded.damaged; });
  Tray& tray = app.make(false, false);
  const std::string said = tray.ui_state()["settings_damaged"];
  EXPECT_EQ(said, *loaded.damaged);
  EXPECT_NE(said.find("the Trailvex server and the switch Share what the game records"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find((app.dir / "old" / "companion.json.bad").string()), std::string::npos)
      << said;
  app.start();
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["checked"].is_string(); }));
  tray.wake.set();
  ASSERT_TRUE(eventually([&] { return app.server.requests_to("/catalog").size() >= 2; }));
  const auto notices = app.notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), DAMAGED_NOTICE), 1) << "told once";
  app.stop();
}

TEST(Controller, WelcomeSilencesSignInNoticesUntilSkipped) {
  App app(false, false);
  testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG));
  testing::HttpServer builds(app.dir / "source");
  testing::Reply refusal;
  refusal.status = 401;
  refusal.body = R"({"error": "not_member"})";
  refusal.content_type = "application/json";
  builds.on("/" + PKG + "/manifest.json", refusal);
  app.settings->update([&](Settings& s) { s.source = builds.url(); });
  Tray& tray = app.make(false);
  EXPECT_TRUE(tray.welcome());
  EXPECT_TRUE(app.window->visible()) << "the welcome opens the window whatever show says";
  app.start();
  ASSERT_TRUE(eventually([&] { return app.updater->checked_at().has_value(); }));
  EXPECT_TRUE(app.notices().empty());
  tray.skip_signin();
  app.updater->signed_in();
  tray.wake.set();
  EXPECT_TRUE(eventually([&] { return !app.notices().empty(); }));
  EXPECT_EQ(app.notices()[0], "Sign in with Discord to get Trailvex.");
  app.stop();
}

TEST(Controller, CheckNowDuringAPassGivesASecondPassAndQuitEndsTheWait) {
  App app(true, true);
  testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG));
  testing::HttpServer builds(app.dir / "source");
  std::atomic<int> passes{0};
  std::atomic<bool> slow{true};
  builds.handle("GET", "/" + PKG + "/manifest.json",
                [&](const httplib::Request&, httplib::Response& res) {
                  ++passes;
                  if (slow.load()) std::this_thread::sleep_for(700ms);
                  res.set_content(testing::read_text(app.dir / "source" / PKG / "manifest.json"),
                                  "application/json");
                });
  app.settings->update([&](Settings& s) { s.source = builds.url(); });
  Tray& tray = app.make(false);
  app.start();
  ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
  tray.wake.set();  // during the first pass
  ASSERT_TRUE(eventually([&] { return passes.load() == 2; }));
  slow = false;
  ASSERT_TRUE(eventually([&] { return !tray.checking.load() && passes.load() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes.load(), 2) << "no third pass without a wake";
  app.stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), 2) << "quit during the wait starts no further pass";
  EXPECT_TRUE(app.tray_icon->stopped());
  EXPECT_TRUE(app.window->destroyed());
}

TEST(Controller, StateDocumentBeforeTheFirstPass) {
  App app(true);
  Tray& tray = app.make();
  ordered_json state = tray.ui_state();
  EXPECT_EQ(state["signed_in"], true);
  EXPECT_EQ(state["name"], "Aerin");
  EXPECT_EQ(state["welcome"], false);
  EXPECT_EQ(state["checked"], nullptr);
  EXPECT_EQ(state["checking"], false);
  EXPECT_EQ(state["version"], STAMP ? STAMP->build : "dev");
  EXPECT_EQ(state["login_label"], "Start at login");
  EXPECT_EQ(state["log_file"], (data_dir() / "trailvex.log").string());
  EXPECT_EQ(state["game"], app.client.game().string());
  EXPECT_EQ(state["signin"], (ordered_json{{"busy", false},
                                           {"url", nullptr},
                                           {"error", nullptr},
                                           {"refused", nullptr},
                                           {"ended", false}}));
  // The images by their short names, which `image` turns into their data URIs.
  for (const char* key : {"logo", "crest"}) {
    const ordered_json uri = tray.call("image", ordered_json::array({state[key]}));
    EXPECT_EQ(uri.get<std::string>().rfind("data:image/png;base64,", 0), 0u) << key;
  }
  ASSERT_GE(state["addons"].size(), 2u);
  ordered_json coach = state["addons"][0];
  EXPECT_EQ(coach["id"], PKG);
  EXPECT_EQ(coach["state"], "pending");
  EXPECT_EQ(coach["text"], "Not checked yet.") << "no pass runs";
  tray.checking = true;
  EXPECT_EQ(tray.ui_state()["addons"][0]["text"], "Checking for updates\u2026");
  tray.checking = false;
  EXPECT_EQ(coach["wanted"], true);
  EXPECT_EQ(coach["available"], true);
  ordered_json coming = state["addons"][1];
  EXPECT_EQ(coming["id"], "annalore");
  EXPECT_EQ(coming["available"], false);
  EXPECT_EQ(coming["wanted"], false);
  EXPECT_EQ(coming["unlock"]["kind"], "coming");
  EXPECT_EQ(coming["state"], "locked") << "a package not offered is never being checked";
  EXPECT_EQ(coming["text"], coming["unlock"]["text"]);

  {
    PlatformOverride mac(false, true);
    EXPECT_EQ(tray.ui_state()["login_label"], "Open at login");
  }
  {
    PlatformOverride windows(true, false);
    EXPECT_EQ(tray.ui_state()["login_label"], "Start with Windows");
  }
  app.settings->update([](Settings& s) { s.game = std::nullopt; });
  EXPECT_EQ(tray.ui_state()["game"], nullptr) << "no client chosen and none found";
  // A published build's footer gives its publication time beside its id.
  const std::optional<BuildStamp> saved = STAMP;
  STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  ordered_json stamped = tray.ui_state();
  STAMP = saved;
  EXPECT_EQ(stamped["version"], "0a1b2c3d");
  EXPECT_EQ(stamped["published"], "2026-12-01T09:30:00Z");
  // Who updates the app: on Linux a published build says its package manager does; a build
  // that updates itself (Windows, macOS) and a developer copy say nothing.
  EXPECT_EQ(stamped["app_updates"], "Updates come through your package manager.");
  {
    STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
    PlatformOverride mac(false, true);
    EXPECT_EQ(tray.ui_state()["app_updates"], nullptr);
    PlatformOverride windows(true, false);
    EXPECT_EQ(tray.ui_state()["app_updates"], nullptr);
  }
  STAMP = std::nullopt;
  EXPECT_EQ(tray.ui_state()["app_updates"], nullptr) << "a developer copy";
  STAMP = saved;
  EXPECT_EQ(tray.ui_state()["published"], STAMP ? ordered_json(STAMP->published) : nullptr);
}

// A pass that cannot reach the packages says why on every card and in the settings, and the
// page says "Checking for updates…" only while a pass runs.
TEST(Controller, CardsAndSettingsSayWhyAPassStopped) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
  } cases[] = {
      {"no game client found", [](Settings& s) { s.game = std::nullopt; }},
      {"no build source", [](Settings& s) { s.source.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app(true, true);
    app.settings->update(c.change);
    Tray& tray = app.make(false, false);
    ordered_json before = tray.ui_state();
    EXPECT_EQ(before["check_failed"], nullptr);
    EXPECT_EQ(before["addons"][0]["state"], "pending");
    EXPECT_EQ(before["addons"][0]["text"], "Not checked yet.") << "no pass runs yet";
    app.start();
    ASSERT_TRUE(eventually([&] {
      ordered_json doc = tray.ui_state();
      return doc["check_failed"].is_string() && doc["checking"] == false;
    }));
    ASSERT_TRUE(eventually([&] { return !app.notices().empty(); }));
    ordered_json doc = tray.ui_state();
    const std::string reason = doc["check_failed"];
    EXPECT_EQ(reason, app.notices()[0]) << "the page says what the notice said";
    EXPECT_EQ(doc["checked"], nullptr);
    ordered_json coach = doc["addons"][0];
    EXPECT_EQ(coach["id"], PKG);
    EXPECT_EQ(coach["state"], "error");
    EXPECT_EQ(coach["text"], reason);
    for (const auto& entry : doc["addons"])
      EXPECT_NE(entry["text"], "Checking for updates\u2026") << entry["id"];
    app.stop();
  }
}

// A published build with a version label, installed by the real loop.
ordered_json installed_by_the_loop(App& app, Tray& tray) {
  publish::BuildOptions options;
  options.version = "1.5.0";
  testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG), options);
  app.start();
  EXPECT_TRUE(eventually([&] { return tray.ui_state()["addons"][0]["installed"] == "1.5.0"; }));
  return tray.ui_state()["addons"][0];
}

// Offline after a restart, the card keeps the build the client holds; unticked, the addon
// is not kept up to date, and still shows its build and folders, which stay in AddOns.
TEST(Controller, OfflineOrUntickedTheCardKeepsTheInstalledBuild) {
  App app(true, true);
  Tray* tray = &app.make(false, false);
  ordered_json coach = installed_by_the_loop(app, *tray);
  EXPECT_EQ(coach["state"], "installed");
  ASSERT_TRUE(fs::is_directory(app.client.addons() / "Trailvex"));

  app.stop();
  app.tray.reset();
  std::string closed;
  {
    testing::HttpServer gone;
    closed = gone.url();
  }
  app.settings->update([&](Settings& s) { s.source = closed; });
  app.updater = std::make_shared<Updater>(
      *app.settings, testing::test_keys(), [] { return false; }, std::nullopt, app.account.get(),
      std::make_shared<Catalog>(std::nullopt));
  tray = &app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] { return tray->ui_state()["checked"].is_string(); }));
  ordered_json doc = tray->ui_state();
  coach = doc["addons"][0];
  EXPECT_EQ(coach["state"], "error");
  EXPECT_EQ(coach["installed"], "1.5.0") << "the source could not be asked";
  EXPECT_EQ(coach["offered"], nullptr);
  EXPECT_EQ(doc["check_failed"], coach["text"]) << "every package failed: the pass did";

  tray->set_wanted(PKG, false);
  coach = tray->ui_state()["addons"][0];
  EXPECT_EQ(coach["wanted"], false);
  EXPECT_EQ(coach["state"], "off");
  EXPECT_EQ(coach["text"], "Not kept up to date.");
  EXPECT_EQ(coach["installed"], "1.5.0");
  EXPECT_EQ(coach["offered"], nullptr);
  EXPECT_EQ(coach["releases"], ordered_json::array());
  // The card names the installed build's folders that are in AddOns, not every folder the
  // package may own.
  ordered_json folders = ordered_json::array();
  for (const std::string& folder : find_package(PKG)->folders)
    if (fs::is_directory(app.client.addons() / folder)) folders.push_back(folder);
  ASSERT_FALSE(folders.empty());
  EXPECT_LT(folders.size(), find_package(PKG)->folders.size());
  EXPECT_EQ(coach["folders"], folders);
  // After the next pass (nothing ticked) it still says so, and the folder stays.
  ASSERT_TRUE(eventually([&] { return tray->ui_state()["check_failed"].is_null(); }));
  coach = tray->ui_state()["addons"][0];
  EXPECT_EQ(coach["state"], "off");
  EXPECT_EQ(coach["installed"], "1.5.0");
  EXPECT_TRUE(fs::is_directory(app.client.addons() / "Trailvex"));
}

// The player's undos through the page: go back to the kept build and hold it, let go, remove
// the unticked addon from AddOns and put it back; ids the registry does not know, or that are
// not text, do nothing.
TEST(Controller, GoBackLetGoRemoveAndPutBackThroughThePage) {
  App app(true, true);
  Tray& tray = app.make(false, false);
  auto publish_version = [&](const std::string& version, const std::string& published) {
    publish::BuildOptions options;
    options.version = version;
    options.published = published;
    testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG, version), options);
  };
  auto coach = [&] { return tray.ui_state()["addons"][0]; };
  publish_version("1.0", "2026-11-01T10:00:00Z");
  app.start();
  ASSERT_TRUE(eventually([&] { return coach()["installed"] == "1.0"; }));
  EXPECT_EQ(coach()["go_back"], nullptr) << "nothing kept to go back to";
  publish_version("2.0", "2026-11-02T10:00:00Z");
  tray.call("check_now", ordered_json::array());
  ASSERT_TRUE(eventually([&] { return coach()["go_back"] == "1.0"; }));
  EXPECT_EQ(coach()["installed"], "2.0");
  EXPECT_EQ(coach()["held"], false);

  for (const ordered_json& id : {ordered_json("no-such-addon"), ordered_json(7), ordered_json()})
    for (const char* method : {"go_back", "let_go", "remove_addon", "put_back"})
      tray.call(method, ordered_json::array({id}));
  EXPECT_TRUE(app.updater->undos().empty());

  tray.call("go_back", ordered_json::array({PKG}));
  ASSERT_TRUE(eventually([&] { return coach()["state"] == "held"; }));
  EXPECT_EQ(coach()["text"],
            "Kept at 1.0 (you went back from 2.0). Trailvex offers builds newer than 2.0; Let go "
            "to take 2.0 again.");
  EXPECT_EQ(coach()["installed"], "1.0");
  EXPECT_EQ(coach()["held"], true);
  EXPECT_EQ(coach()["go_back"], nullptr);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& text : app.notices())
      if (text.find("Trailvex is back at 1.0 (from 2.0).") == 0) return true;
    return false;
  }));

  tray.call("let_go", ordered_json::array({PKG}));
  ASSERT_TRUE(eventually([&] { return coach()["installed"] == "2.0"; }));
  EXPECT_EQ(coach()["held"], false);

  tray.set_wanted(PKG, false);
  EXPECT_EQ(coach()["removable"], true);
  tray.call("remove_addon", ordered_json::array({PKG}));
  ASSERT_TRUE(eventually([&] { return coach()["put_back"] == "2.0"; }));
  EXPECT_EQ(coach()["removable"], false);
  EXPECT_EQ(coach()["undo"], nullptr);
  EXPECT_FALSE(fs::exists(app.client.addons() / "Trailvex"));
  tray.call("put_back", ordered_json::array({PKG}));
  ASSERT_TRUE(eventually([&] { return coach()["installed"] == "2.0"; }));
  EXPECT_TRUE(fs::is_directory(app.client.addons() / "Trailvex"));
  EXPECT_EQ(coach()["state"], "off") << "put back as it was: installed, not ticked";
}

// A saved file put back from the page: only a file and copy the document lists, waiting while
// the game runs (and saying so), then the copy in place and a notice.
TEST(Controller, RestoreASavedFileThroughThePage) {
  App app(true, true);
  auto game_on = std::make_shared<std::atomic<bool>>(true);
  app.uploader = std::make_shared<Uploader>(*app.settings, app.account.get(),
                                            [game_on] { return game_on->load(); });
  const fs::path file = app.client.account_saved() / "Trailvex.lua";
  testing::write_text(file, "TrailvexOptions = { scale = 1 }\n");
  keep_backup(file);
  testing::write_text(file, "TrailvexOptions = { scale = 2 }\n");
  Tray& tray = app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["saved_files"].size() == 1; }));
  ordered_json listed = tray.ui_state()["saved_files"][0];
  EXPECT_EQ(listed["name"], "Account settings");
  EXPECT_EQ(listed["file"], file.string());
  ASSERT_EQ(listed["copies"].size(), 1u);
  EXPECT_EQ(listed["restore"], nullptr);
  const std::string copy = listed["copies"][0]["copy"];

  // A file or a copy the page did not list is refused quietly.
  tray.call("restore_saved", ordered_json::array({file.string(), "elsewhere.lua"}));
  tray.call("restore_saved", ordered_json::array({(app.dir / "other.lua").string(), copy}));
  tray.call("restore_saved", ordered_json::array({file.string()}));
  EXPECT_EQ(tray.ui_state()["saved_files"][0]["restore"], nullptr);

  tray.call("restore_saved", ordered_json::array({file.string(), copy}));
  ASSERT_TRUE(eventually([&] {
    const ordered_json asked = tray.ui_state()["saved_files"][0]["restore"];
    return asked.is_object() && asked["text"] ==
                                    "Trailvex puts your saved file back when you close the "
                                    "game: the game would write over it.";
  }));
  EXPECT_EQ(testing::read_text(file), "TrailvexOptions = { scale = 2 }\n");
  EXPECT_EQ(tray.ui_state()["saved_files"][0]["restore"]["failed"], false);

  *game_on = false;
  tray.upload_wake.set();
  ASSERT_TRUE(
      eventually([&] { return testing::read_text(file) == "TrailvexOptions = { scale = 1 }\n"; }));
  ASSERT_TRUE(eventually([&] {
    const ordered_json saved = tray.ui_state()["saved_files"];
    return saved.size() == 1 && saved[0]["restore"].is_null() && saved[0]["copies"].size() == 2;
  }));
  EXPECT_TRUE(eventually([&] {
    for (const std::string& text : app.notices())
      if (text.rfind("Account settings is back as it was on ", 0) == 0 &&
          text.ends_with(". The file it replaced is kept with your other copies."))
        return true;
    return false;
  }));
}

// The copy the player chose goes from the backups folder (deleted by hand) while the restore
// waits for the game: nothing is put back, the page says so and what to do, and the list
// offers the copies that are left; nothing is tried again behind the player's back.
TEST(Controller, ARestoreWhoseCopyIsGoneSaysSoAndChangesNothing) {
  App app(true, true);
  auto game_on = std::make_shared<std::atomic<bool>>(true);
  app.uploader = std::make_shared<Uploader>(*app.settings, app.account.get(),
                                            [game_on] { return game_on->load(); });
  const fs::path file = app.client.account_saved() / "Trailvex.lua";
  testing::write_text(file, "TrailvexOptions = { scale = 1 }\n");
  const fs::path first = *keep_backup(file);
  testing::write_text(file, "TrailvexOptions = { scale = 2 }\n");
  keep_backup(file);
  testing::write_text(file, "TrailvexOptions = { scale = 3 }\n");
  Tray& tray = app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] {
    const ordered_json saved = tray.ui_state()["saved_files"];
    return saved.size() == 1 && saved[0]["copies"].size() == 2;
  }));
  tray.call("restore_saved", ordered_json::array({file.string(), first.filename().string()}));
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["saved_files"][0]["restore"].is_object(); }));
  fs::remove(first);
  *game_on = false;
  tray.upload_wake.set();
  ASSERT_TRUE(eventually([&] {
    const ordered_json asked = tray.ui_state()["saved_files"][0]["restore"];
    return asked.is_object() && asked["failed"] == true;
  }));
  EXPECT_EQ(tray.ui_state()["saved_files"][0]["restore"]["text"],
            "That copy of the saved file is no longer in Trailvex's backups folder, so nothing "
            "was put back. Choose another copy.");
  EXPECT_EQ(testing::read_text(file), "TrailvexOptions = { scale = 3 }\n");
  EXPECT_TRUE(eventually([&] { return tray.ui_state()["saved_files"][0]["copies"].size() == 1; }))
      << "the gone copy is no longer offered";
  tray.upload_wake.set();
  EXPECT_TRUE(eventually([&] { return tray.ui_state()["saved_files"][0]["copies"].size() == 1; }));
  EXPECT_EQ(testing::read_text(file), "TrailvexOptions = { scale = 3 }\n");
}

// The start-at-login switch follows the entry whoever writes it: the first start's default,
// which runs once the controller exists, and the desktop's own settings.
TEST(Controller, StartAtLoginIsReadForEveryDocument) {
  App app(true, true);
  testing::EnvOverride config("XDG_CONFIG_HOME", (app.dir / "config").string());
  Tray& tray = app.make(false, false);
  EXPECT_EQ(tray.ui_state()["start_with_windows"], false);
  start_with_windows_by_default(*app.settings, true);
  ASSERT_TRUE(fs::exists(autostart_entry()));
  EXPECT_EQ(tray.ui_state()["start_with_windows"], true);
  fs::remove(autostart_entry());
  EXPECT_EQ(tray.ui_state()["start_with_windows"], false);
}

// A sign-in the companion server refuses keeps its sentence and names the refusal, so the
// page can give the next step; other failures name none.
TEST(Controller, ARefusedSignInNamesTheRefusal) {
  struct Case {
    const char* code;
    const char* error;
    ordered_json refused;
  } cases[] = {
      {"not_member", "That Discord account is not in the Velkarn Discord.", "not_member"},
      {"no_role", "That Discord account has no member role in Velkarn yet.", "no_role"},
      {"access_denied", "Sign-in was cancelled on Discord's page.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    App app(false);
    app.server.set_signin_query(std::string("state={state}&error=") + c.code);
    Tray& tray = app.make(false, false);
    tray.sign_in(
        [](const std::string& url) { std::thread([url] { testing::browse(url); }).detach(); });
    ASSERT_TRUE(eventually([&] { return !tray.signin().busy && tray.signin().error; }));
    ordered_json signin = tray.ui_state()["signin"];
    EXPECT_EQ(signin["error"], c.error);
    EXPECT_EQ(signin["refused"], c.refused);
    EXPECT_EQ(tray.ui_state()["signed_in"], false);
  }
}

// The facts of a build that the update pass notes, as a manifest holding only
// them (null: none).
std::optional<Manifest> facts(const ordered_json& given) {
  if (given.is_null()) return std::nullopt;
  Manifest manifest;
  manifest.package = "tolvane-coach";
  manifest.build = given["build"].get<std::string>();
  for (auto [key, field] :
       {std::pair{"version", &Manifest::version}, std::pair{"channel", &Manifest::channel},
        std::pair{"edition", &Manifest::edition}})
    if (given.contains(key)) manifest.*field = given[key].get<std::string>();
  manifest.notes = given.value("notes", ordered_json());
  manifest.history = given.value("history", ordered_json());
  manifest.json = given;
  manifest.releases = release::read_releases(manifest);
  manifest.build_notes = release::build_notes(manifest.notes);
  return manifest;
}

void note_current(Updater& updater, const ordered_json& current, const ordered_json& offered) {
  const std::optional<Manifest> installed = facts(current), source = facts(offered);
  updater._note(PKG, PackageState::current, "Up to date.", installed ? &*installed : nullptr,
                source ? &*source : nullptr);
}

TEST(Controller, StateDocumentAddonEntries) {
  App app(true);
  Tray& tray = app.make(false, false);
  struct Case {
    const char* name;
    ordered_json current, offered;  // manifests passed to the note
    ordered_json expect;            // keys to compare
  } cases[] = {
      {"version label", ordered_json{{"build", "b1"}, {"version", "1.0"}},
       ordered_json{{"build", "b2"}},
       ordered_json{
           {"installed", "1.0"}, {"has_old_build", false}, {"offered", "b2"}, {"build", "b2"}}},
      {"no version", ordered_json{{"build", "b1"}},
       ordered_json{{"build", "b2"}, {"version", "2.0"}},
       ordered_json{{"installed", nullptr}, {"has_old_build", true}, {"offered", "2.0"}}},
      {"nothing installed", nullptr, ordered_json{{"build", "b2"}},
       ordered_json{{"installed", nullptr}, {"has_old_build", false}}},
      {"prerelease channel", nullptr, ordered_json{{"build", "b2"}, {"channel", "prerelease"}},
       ordered_json{{"testing", true}}},
      {"release channel", nullptr, ordered_json{{"build", "b2"}, {"channel", "release"}},
       ordered_json{{"testing", false}}},
      {"members edition", nullptr, ordered_json{{"build", "b2"}, {"edition", "members"}},
       ordered_json{{"edition_name", "Velkarn edition"}}},
      {"unknown edition", nullptr, ordered_json{{"build", "b2"}, {"edition", "odd"}},
       ordered_json{{"edition_name", nullptr}}},
      {"release notes", nullptr, ordered_json::parse(R"({"build": "b2", "version": "2.0",
         "notes": ["two"], "history": [{"build": "b1", "date": "2026-10-01",
         "notes": [{"title": "Fixes", "items": ["x", 3]}, {"title": "None", "items": []}]}]})"),
       ordered_json{{"releases", ordered_json::parse(R"([
         {"version": "2.0", "date": "", "notes": [{"title": "Changes", "items": ["two"]}]},
         {"version": "b1", "date": "2026-10-01", "notes": [{"title": "Fixes", "items": ["x", "3"]}]}
       ])")},
                    {"notes", ordered_json::array({"two"})}}},
      // The offered build's own notes reach the page in the form they were published, every
      // section kept; the releases hold those with lines.
      {"notes in sections", nullptr, ordered_json::parse(R"({"build": "b2", "notes": [
         {"title": "Fixes", "items": ["x"]}, {"items": ["untitled"]}, {"title": "None", "items": []}
       ]})"),
       ordered_json::parse(
           R"({"notes": [{"title": "Fixes", "items": ["x"]}, {"items": ["untitled"]},
         {"title": "None", "items": []}],
         "releases": [{"version": "b2", "date": "", "notes": [{"title": "Fixes", "items": ["x"]},
         {"title": "", "items": ["untitled"]}]}]})")},
      {"no notes", ordered_json{{"build", "b1"}, {"notes", {"installed only"}}},
       ordered_json{{"build", "b2"}},
       ordered_json{{"notes", ordered_json::array()}, {"releases", ordered_json::array()}}},
  };
  for (const auto& c : cases) {
    note_current(*app.updater, c.current, c.offered);
    ordered_json entry = tray.ui_state()["addons"][0];
    for (const auto& [key, value] : c.expect.items())
      EXPECT_EQ(entry[key], value) << c.name << ": " << key;
    EXPECT_EQ(entry["state"], "current") << c.name;
  }
}

TEST(Controller, ServerRowsDecideTestingEditionAndNeeds) {
  App app(true);
  app.server.set_catalog_body(R"({"packages": [
    {"id": "tolvane-coach", "status": "installable", "testing": true, "edition": "public",
     "edition_name": "Row name", "needs": ["ghost-pack", "annalore"]},
    {"id": "annalore", "name": "Annalore", "status": "locked"}]})");
  ASSERT_EQ(app.updater->catalog().refresh(app.server.url(), std::string("tok-1")), std::nullopt);
  Tray& tray = app.make(false, false);
  ordered_json entry = tray.ui_state()["addons"][0];
  EXPECT_EQ(entry["testing"], true) << "no channel in the information: the row decides";
  EXPECT_EQ(entry["edition_name"], "Starting zones");
  EXPECT_EQ(entry["needs"], ordered_json::array({"ghost-pack", "Annalore"}));
  note_current(*app.updater, nullptr,
               ordered_json{{"build", "b"}, {"channel", "release"}, {"edition", "odd"}});
  entry = tray.ui_state()["addons"][0];
  EXPECT_EQ(entry["testing"], false);
  EXPECT_EQ(entry["edition_name"], "Row name");
}

// The page's cards for the server's rows, every field in its place: what the catalog reads
// from the answer reaches the page as it stood (unlock and upgrade whole, texts as texts).
TEST(Controller, ServerRowsReachThePageFieldForField) {
  App app(true);
  app.server.set_catalog_body(R"({"packages": [
    {"id": "tolvane-coach", "status": "installable", "about": "Guide.", "edition": "odd",
     "edition_name": "Row name", "upgrade": {"kind": "guild", "n": [1, 2]}, "order": 1},
    {"id": "brand-new", "name": "Brand New", "game": "Classic", "needs": ["tolvane-coach", "x"],
     "status": "locked", "testing": true, "order": 2,
     "unlock": {"kind": "guild", "text": "Join Velkarn.", "url": "https://example.test/j"}},
    {"id": "annalore", "status": "installable", "edition": "members", "order": 3}]})");
  ASSERT_EQ(app.updater->catalog().refresh(app.server.url(), std::string("tok-1")), std::nullopt);
  Tray& tray = app.make(false, false);
  EXPECT_EQ(
      tray.ui_state()["addons"].dump(),
      R"([{"id":"tolvane-coach","name":"Trailvex","about":"Guide.","wanted":true,)"
      R"("available":true,"unlock":null,"needs":[],"state":"pending","text":"Not checked yet.",)"
      R"("installed":null,"has_old_build":false,"offered":null,"build":null,"releases":[],)"
      R"("notes":[],"game":"WoW Tolvane","testing":false,"progress":null,)"
      R"("upgrade":{"kind":"guild","n":[1,2]},"edition_name":"Row name","folders":[],)"
      R"("held":false,"go_back":null,"removable":false,"put_back":null,"undo":null},)"
      R"({"id":"brand-new","name":"Brand New","about":"","wanted":false,"available":false,)"
      R"("unlock":{"kind":"guild","text":"Join Velkarn.","url":"https://example.test/j"},)"
      R"("needs":["Trailvex","x"],"state":"locked","text":"Join Velkarn.","installed":null,)"
      R"("has_old_build":false,"offered":null,"build":null,"releases":[],"notes":[],)"
      R"("game":"Classic","testing":true,"progress":null,"upgrade":null,"edition_name":null,)"
      R"("folders":[],"held":false,"go_back":null,"removable":false,"put_back":null,"undo":null},)"
      R"({"id":"annalore","name":"Annalore","about":"","wanted":false,"available":false,)"
      R"("unlock":{"kind":"update","text":"Update Trailvex to install this."},"needs":[],)"
      R"("state":"locked","text":"Update Trailvex to install this.","installed":null,)"
      R"("has_old_build":false,"offered":null,"build":null,"releases":[],"notes":[],)"
      R"("game":"WoW Tolvane","testing":false,"progress":null,"upgrade":null,)"
      R"("edition_name":"Velkarn edition","folders":[],)"
      R"("held":false,"go_back":null,"removable":false,"put_back":null,"undo":null}])");
}

// An unlock's members that the app does not read reach the page with their values as the
// server sent them, a `text` that is not text among them; the card then says the default.
TEST(Controller, AnUnlocksOtherMembersReachThePage) {
  App app(true);
  app.server.set_catalog_body(R"({"packages": [
    {"id": "brand-new", "status": "locked",
     "unlock": {"url": "https://example.test/j", "text": 5, "kind": "guild", "steps": [1, {}]}},
    {"id": "later", "status": "locked", "unlock": {"text": "", "kind": "guild"}}]})");
  ASSERT_EQ(app.updater->catalog().refresh(app.server.url(), std::string("tok-1")), std::nullopt);
  Tray& tray = app.make(false, false);
  const ordered_json addons = tray.ui_state()["addons"];
  ASSERT_EQ(addons.size(), 2u);
  EXPECT_EQ(addons[0]["unlock"], ordered_json::parse(R"({"kind": "guild",
    "url": "https://example.test/j", "text": 5, "steps": [1, {}]})"));
  EXPECT_EQ(addons[0]["text"], "Not available to this account.");
  EXPECT_EQ(addons[1]["unlock"].dump(), R"({"kind":"guild","text":""})");
  EXPECT_EQ(addons[1]["text"], "") << "an empty text is still the server's sentence";
}

// The settings' "Open backups folder": the folder is made when missing and handed to the
// system's opener (a stand-in first in PATH that writes down what it was given).
TEST(Controller, OpenBackupsShowsTheBackupsFolder) {
  App app;
  TempDir bin;
  const fs::path given = bin / "given";
  testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + given.string() +
                                            ".tmp\"\nmv \"" + given.string() + ".tmp\" \"" +
                                            given.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::EnvOverride use_bin("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  Tray& tray = app.make(false, false);
  auto methods = tray.api().methods;
  EXPECT_NE(std::find(methods.begin(), methods.end(), "open_backups"), methods.end());
  ASSERT_FALSE(fs::exists(backups_dir()));
  tray.call("open_backups", ordered_json::array());
  EXPECT_EQ(backups_dir(), app.dir / ".tolvane-coach-app" / "backups");
  EXPECT_TRUE(fs::is_directory(backups_dir()));
  ASSERT_TRUE(eventually([&] { return fs::exists(given); }));
  EXPECT_EQ(testing::read_text(given), backups_dir().string());
}

// On macOS a notice is shown through osascript, by the notifier the program's shells choose
// for it on the MAC flag; elsewhere the shell's own notifier shows it. Both ways: the
// controller's notice after the close button hid the window, with the test's shell as the
// program's shells come, and the headless shell the controller runs on without one.
TEST(Controller, OnMacOSTheNoticeGoesThroughOsascriptInPlaceOfTheShellsNotifier) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "macOS" : "Linux");
    testing::StandInTools tools({"osascript"});
    PlatformOverride flags(false, mac);
    App app(true);
    app.platform_notifier = true;
    app.make(true);
    EXPECT_FALSE(app.window->close());
    EXPECT_TRUE(eventually([&] { return app.tray->live_threads() == 0; }));
    const std::vector<std::string> script = {"-e", notification_script("Trailvex", HIDDEN_NOTICE)};
    if (mac) {
      EXPECT_EQ(tools.args("osascript"), script);
      EXPECT_TRUE(app.notices().empty()) << "the shell's own notifier was told as well";
    } else {
      EXPECT_EQ(app.notices(), std::vector<std::string>{HIDDEN_NOTICE});
      EXPECT_EQ(tools.args("osascript", 1), std::nullopt) << "osascript was started off macOS";
    }
  }
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "the headless shell on macOS" : "the headless shell on Linux");
    testing::StandInTools tools({"osascript"});
    PlatformOverride flags(false, mac);
    std::unique_ptr<Notifier> notifier = headless_shell().make_notifier();
    notifier->notify("Trailvex", ENDED_NOTICE);
    auto* recorded = dynamic_cast<HeadlessNotifier*>(notifier.get());
    if (mac) {
      EXPECT_EQ(recorded, nullptr);
      EXPECT_EQ(tools.args("osascript"),
                (std::vector<std::string>{"-e", notification_script("Trailvex", ENDED_NOTICE)}));
    } else {
      ASSERT_NE(recorded, nullptr);
      EXPECT_EQ(recorded->texts(), std::vector<std::string>{ENDED_NOTICE});
      EXPECT_EQ(tools.args("osascript", 1), std::nullopt);
    }
  }
}

// The start-at-login switch refused by the system (its folder is a file here): the page is
// told in the player's words, with the next step, and the switch shows what is true.
TEST(Controller, AStartAtLoginTheSystemRefusesIsToldInThePlayersWords) {
  App app;
  testing::EnvOverride config("XDG_CONFIG_HOME", (app.dir / "config").string());
  testing::write_text(app.dir / "config" / "autostart", "not a folder");
  Tray& tray = app.make(false, false);
  for (bool windows : {false, true}) {
    PlatformOverride platform(windows, false);
    std::string said;
    try {
      tray.call("toggle_start", ordered_json::array({true}));
    } catch (const std::exception& e) {
      said = e.what();
    }
    EXPECT_EQ(said, std::string("Trailvex could not change ") +
                        (windows ? "Start with Windows" : "Start at login") +
                        ": a file could not be changed. Try the switch again; Trailvex's log "
                        "has the details.");
    EXPECT_EQ(tray.ui_state()["start_with_windows"], false);
  }
}

TEST(Controller, TickingUntickingAndChoosingTheGame) {
  App app(true);
  Tray& tray = app.make(false, false);
  tray.set_wanted(PKG, false);
  EXPECT_TRUE(app.settings->get().packages.empty());
  EXPECT_TRUE(Settings::load(app.dir / "data/companion.json").packages.empty());
  tray.set_wanted(PKG, true);
  EXPECT_EQ(app.settings->get().packages, std::vector<std::string>{PKG});
  tray.wake.clear();
  tray.set_wanted("annalore", true);  // locked: nothing happens
  tray.set_wanted("no-such-id", true);
  EXPECT_EQ(app.settings->get().packages, std::vector<std::string>{PKG});
  EXPECT_FALSE(tray.wake.is_set());

  // The bridge with wrong arguments does nothing and never throws.
  EXPECT_NO_THROW(tray.call("set_wanted", ordered_json::array({5, true})));
  EXPECT_NO_THROW(tray.call("set_wanted", ordered_json::array()));
  EXPECT_NO_THROW(tray.call("update_now", ordered_json::array()));
  EXPECT_NO_THROW(tray.call("toggle_sharing", ordered_json::object()));
  EXPECT_EQ(app.settings->get().packages, std::vector<std::string>{PKG});
  tray.call("set_wanted", ordered_json::array({PKG, 0}));
  EXPECT_TRUE(app.settings->get().packages.empty());
  tray.call("set_wanted", ordered_json::array({PKG, "yes"}));
  EXPECT_EQ(app.settings->get().packages, std::vector<std::string>{PKG});
  EXPECT_THROW(tray.call("delete_everything", ordered_json::array()), BridgeRefused);

  fs::path bare = app.dir / "NotAClient";
  fs::create_directories(bare);
  std::string before = *app.settings->get().game;
  EXPECT_EQ(tray.ui_state()["game_error"], nullptr);
  tray.set_game(bare.string());
  EXPECT_EQ(*app.settings->get().game, before);
  ASSERT_FALSE(app.notices().empty());
  EXPECT_EQ(app.notices().back(), bare.string() +
                                      " has no Interface/AddOns folder. Pick the client "
                                      "folder, such as _classic_beta_.");
  EXPECT_EQ(tray.ui_state()["game_error"], app.notices().back()) << "the page says it too";
  testing::GameClient other(app.dir / "Other");
  tray.set_game(other.game().string());
  EXPECT_EQ(*app.settings->get().game, other.game().string());
  EXPECT_EQ(tray.ui_state()["game_error"], nullptr);

  tray.wake.clear();
  tray.update_now("no-such-id");
  EXPECT_FALSE(tray.wake.is_set());
  EXPECT_TRUE(app.updater->forced().empty());
  tray.update_now(PKG);
  EXPECT_TRUE(tray.wake.is_set());
  EXPECT_EQ(app.updater->forced(), std::set<std::string>{PKG});
}

TEST(Controller, PickGameUsesTheDialogAndCancelChangesNothing) {
  App app(true);
  app.make();
  testing::GameClient other(app.dir / "Picked");
  std::string before = *app.settings->get().game;
  app.window->answer_folder(std::nullopt);
  app.window->call("pick_game");
  EXPECT_EQ(*app.settings->get().game, before);
  app.window->answer_folder(other.game().string());
  app.window->call("pick_game");
  EXPECT_EQ(*app.settings->get().game, other.game().string());
  EXPECT_EQ(app.window->pickers(), 2);
}

// Discovery finds two clients in a Wine prefix and cannot choose: the document lists them, a
// click on one (and only on one listed) takes it, and the folder picker opens in the install
// root, else in the client's root, else in the home folder.
TEST(Controller, SeveralClientsAreListedAndThePickerStartsInTheInstallRoot) {
  App app(true, true);
  app.settings->update([](Settings& s) { s.game = std::nullopt; });
  fs::create_directories(app.dir / ".wine" / "dosdevices");
  const fs::path root = fs::canonical(app.dir.path()) / ".wine" / "drive_c" /
                        "Program Files (x86)" / "World of Warcraft";
  testing::GameClient classic(root, "_classic_"), retail(root, "_retail_");
  testing::EnvOverride no_prefix("WINEPREFIX", "");
  Tray& tray = app.make();

  app.window->call("pick_game");
  EXPECT_EQ(app.window->picker_start(), home_dir().string()) << "nothing found yet";

  app.updater->check();
  ordered_json doc = tray.ui_state();
  EXPECT_EQ(doc["game"], nullptr);
  EXPECT_EQ(doc["clients"], ordered_json::array({classic.game().string(), retail.game().string()}));
  EXPECT_EQ(doc["check_failed"], doc["addons"][0]["text"]);
  app.window->call("pick_game");
  EXPECT_EQ(app.window->picker_start(), root.string());

  testing::GameClient elsewhere(app.dir / "Elsewhere");
  app.window->call("pick_game", ordered_json::array({elsewhere.game().string()}));
  EXPECT_EQ(app.settings->get().game, std::nullopt) << "only a listed client is taken";
  EXPECT_EQ(app.window->pickers(), 2) << "a listed pick opens no picker";
  app.window->call("pick_game", ordered_json::array({retail.game().string()}));
  EXPECT_EQ(app.settings->get().game, retail.game().string());
  doc = tray.ui_state();
  EXPECT_EQ(doc["clients"], ordered_json::array());
  EXPECT_EQ(doc["game"], retail.game().string());
  app.window->call("pick_game");
  EXPECT_EQ(app.window->picker_start(), root.string()) << "the chosen client's install root";
}

// A notice carries the app's logo, and a click on it brings the window up.
TEST(Controller, NoticesCarryTheLogoAndAClickOpensTheWindow) {
  App app(true);
  app.make(false);
  ASSERT_FALSE(app.window->visible());
  EXPECT_EQ(app.notifier->icon_png(), app.tray_icon->setup().icon_png);
  EXPECT_FALSE(app.notifier->icon_png().empty());
  EXPECT_NE(app.tray_icon->setup().badge_png, app.tray_icon->setup().icon_png);
  EXPECT_TRUE(app.notifier->click());
  EXPECT_TRUE(app.window->visible());
}

// The close button with and without a tray host: with one it hides the window and says once
// a run where the app went; without one it minimises, says nothing, and the page offers Quit,
// which quits the app as the tray menu's Quit does.
TEST(Controller, WithoutATrayHostCloseMinimisesAndThePageOffersQuit) {
  struct Case {
    bool hosted;
    bool visible_after_close;
    int minimised;
    std::vector<std::string> notices;
  } cases[] = {
      {true, false, 0, {HIDDEN_NOTICE}},
      {false, true, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosted ? "a tray host" : "no tray host");
    App app(true);
    app.make(true);
    app.tray_icon->set_hosted(c.hosted);
    EXPECT_EQ(app.tray->ui_state()["tray"], c.hosted);
    ASSERT_TRUE(app.window->visible());
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(app.window->close());
      EXPECT_EQ(app.window->visible(), c.visible_after_close);
      app.tray->show_window();
    }
    EXPECT_EQ(app.window->minimised(), c.minimised);
    // The notice goes out on a worker: wait for the workers to end before reading.
    EXPECT_TRUE(eventually([&] { return app.tray->live_threads() == 0; }));
    EXPECT_EQ(app.notices(), c.notices);
    EXPECT_FALSE(app.tray->stopping.load());
    app.window->call("quit");
    EXPECT_TRUE(app.tray->stopping.load());
    EXPECT_TRUE(app.window->destroyed());
    EXPECT_TRUE(app.tray_icon->stopped());
  }
}

// The page in the player's browser, from the controller's side: where the window has no web
// view or the player chose the browser, showing the page opens a new launch address of the
// page server instead of the window, and the page reaches the same bridge over HTTP.
TEST(Controller, WithoutAWebViewThePageOpensInTheBrowser) {
  struct Case {
    const char* what;
    bool web_view, setting;
  } cases[] = {{"a shell without a web view", false, false},
               {"the player chose the browser", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app(true);
    app.web_view = c.web_view;
    app.settings->update([&](Settings& s) { s.page_in_browser = c.setting; });
    app.make(true);
    EXPECT_TRUE(app.tray->page_in_browser());
    ASSERT_EQ(app.addresses().size(), 1u);  // the first start shows the page
    EXPECT_EQ(app.window->shows(), 0);
    EXPECT_FALSE(app.window->visible());
    ASSERT_TRUE(app.tray_icon->activate("Open Trailvex"));
    auto opened = app.addresses();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0], opened[1]);  // each opening has its own secret
    EXPECT_EQ(app.window->shows(), 0);

    // The page's calls reach the controller's bridge: the state, and the folder picker of
    // the window that has no web view.
    const std::string origin = opened[1].substr(0, opened[1].find("/launch/"));
    httplib::Client browser(origin);
    auto launched = browser.Get(opened[1].substr(origin.size()).c_str());
    ASSERT_TRUE(launched);
    ASSERT_EQ(launched->status, 200);
    // The session the launch page hands to the page's script.
    const std::string mark = "sessionStorage.setItem('trailvex','";
    const auto at = launched->body.find(mark);
    ASSERT_NE(at, std::string::npos) << launched->body;
    httplib::Headers headers = {{"X-Trailvex-Session", launched->body.substr(at + mark.size(), 64)},
                                {"Origin", origin}};
    auto page = browser.Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, window::page());
    auto state = browser.Post("/api/state", headers, "[]", "application/json");
    ASSERT_TRUE(state);
    EXPECT_EQ(ordered_json::parse(state->body)["signed_in"], true);
    testing::GameClient other(app.dir / "Picked");
    app.window->answer_folder(other.game().string());
    auto picked = browser.Post("/api/pick_game", headers, "[]", "application/json");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->status, 200);
    EXPECT_EQ(*app.settings->get().game, other.game().string());
    auto refused = browser.Post("/api/uninstall", headers, "[]", "application/json");
    EXPECT_EQ(refused->status, 404);
  }
}

// A window whose web view cannot start hands the page to the browser, says so once, and from
// then on the page opens in the browser.
TEST(Controller, AWebViewThatCannotStartSendsThePageToTheBrowser) {
  App app(true);
  app.make(false);
  EXPECT_FALSE(app.tray->page_in_browser());
  ASSERT_TRUE(app.tray_icon->activate("Open Trailvex"));
  EXPECT_EQ(app.window->shows(), 1);
  EXPECT_TRUE(app.addresses().empty());
  ASSERT_TRUE(app.no_web_view);
  app.no_web_view();
  app.no_web_view();  // the window tried again
  EXPECT_EQ(app.addresses().size(), 2u);
  EXPECT_EQ(app.notices(),
            std::vector<std::string>{"Trailvex cannot show its own window on this computer, so it "
                                     "opens its page in your web browser instead."});
  EXPECT_TRUE(app.tray->page_in_browser());
  ASSERT_TRUE(app.tray_icon->activate("Open Trailvex"));
  EXPECT_EQ(app.window->shows(), 1);
  EXPECT_EQ(app.addresses().size(), 3u);
}

TEST(Controller, SignInOnceAtATimeAndCancelLeavesNoTrace) {
  App app(false);
  app.server.set_signin_query("state=wrong&token={token}&expires_at={expires}");
  Tray& tray = app.make(false, false);
  tray.sign_in();
  tray.sign_in();
  ASSERT_TRUE(eventually([&] { return tray.signin().url.has_value(); }));
  EXPECT_TRUE(tray.signin().busy);
  {
    std::lock_guard lock(app.opened_mutex);
    EXPECT_EQ(app.opened.size(), 1u) << "one attempt";
  }
  tray.cancel_signin();
  ASSERT_TRUE(eventually([&] { return !tray.signin().busy; }, 5));
  EXPECT_FALSE(tray.signin().error.has_value());
  EXPECT_TRUE(app.notices().empty());
}

TEST(Controller, SignInEndToEndThroughTheFakeBrowser) {
  App app(false);
  Tray& tray = app.make(false, false);
  std::atomic<bool> browsed{false};
  tray.sign_in([&](const std::string& url) {
    std::thread([url, &browsed] {
      testing::browse(url);
      browsed = true;
    }).detach();
  });
  ASSERT_TRUE(eventually([&] { return !tray.signin().busy; }));
  EXPECT_TRUE(eventually([&] { return browsed.load(); }));
  EXPECT_FALSE(tray.signin().error.has_value());
  EXPECT_TRUE(tray.ui_state()["signed_in"]);
  EXPECT_TRUE(tray.wake.is_set());
  ASSERT_TRUE(eventually([&] { return !app.notices().empty(); }));
  EXPECT_EQ(app.notices()[0], "Signed in as Aerin.");
}

// The player's browser opened the start link and its tab was closed before Discord answered:
// "Open again" must not open that link a second time (which ends a sign-in as opened by
// someone else) but begin a new sign-in with a new link, which then signs in.
TEST(Controller, OpenAgainBeginsANewSignInWithANewLinkThatSignsIn) {
  App app(false);
  Tray& tray = app.make(false, false);
  std::mutex mutex;
  std::vector<std::string> links;
  std::atomic<bool> browsed{false};
  tray.sign_in([&](const std::string& url) {
    std::size_t count;
    {
      std::lock_guard lock(mutex);
      links.push_back(url);
      count = links.size();
    }
    std::thread([url, count, &browsed] {
      if (count == 1) {
        // The tab opens the link, takes the redirect and is closed.
        const auto at = url.find('/', std::string("http://").size());
        httplib::Client tab(url.substr(0, at));
        tab.set_connection_timeout(5);
        tab.set_read_timeout(5);
        tab.Get(url.substr(at).c_str());
      } else {
        testing::browse(url);
      }
      browsed = true;
    }).detach();
  });
  ASSERT_TRUE(eventually([&] { return browsed.load(); }));
  browsed = false;
  ASSERT_TRUE(tray.signin().busy);
  tray.reopen_signin();
  ASSERT_TRUE(eventually([&] { return browsed.load() && !tray.signin().busy; }, 20));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0], links[1]);
  }
  EXPECT_FALSE(tray.signin().error.has_value()) << tray.signin().error.value_or("");
  EXPECT_TRUE(tray.ui_state()["signed_in"]);
  EXPECT_TRUE(app.addresses().empty());  // nothing opened through the default opener
  ASSERT_TRUE(eventually([&] { return !app.notices().empty(); }));
  EXPECT_EQ(app.notices()[0], "Signed in as Aerin.");
}

// Cancelled while it begins again, the sign-in ends, and a later one cancels as asked.
TEST(Controller, CancelAfterOpenAgainEndsTheSignIn) {
  App app(false);
  Tray& tray = app.make(false, false);
  std::atomic<int> opened{0};
  tray.sign_in([&](const std::string&) { ++opened; });
  ASSERT_TRUE(eventually([&] { return opened.load() == 1; }));
  tray.reopen_signin();
  ASSERT_TRUE(eventually([&] { return opened.load() == 2 && tray.signin().busy; }));
  tray.cancel_signin();
  ASSERT_TRUE(eventually([&] { return !tray.signin().busy; }, 5));
  EXPECT_FALSE(tray.signin().error.has_value());
  EXPECT_EQ(opened.load(), 2);
  EXPECT_TRUE(app.addresses().empty());
}

TEST(Controller, SignOutBringsTheWelcomeBack) {
  App app(true, true);
  Tray& tray = app.make(false, false);
  EXPECT_FALSE(tray.welcome());
  tray.sign_out();
  EXPECT_TRUE(tray.welcome());
  EXPECT_FALSE(app.settings->get().skipped_signin);
}

TEST(Controller, StateDocumentAnswersWhileLoopsRun) {
  App app(true, true);
  testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG));
  Tray& tray = app.make(false);
  app.start();
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    while (!stop.load()) {
      tray.wake.set();
      tray.upload_wake.set();
      std::this_thread::sleep_for(5ms);
    }
  });
  int documents = 0;
  auto start = std::chrono::steady_clock::now();
  // Reads go on until the loops have made a pass too: 1,500 reads can be over before it ends.
  while ((documents < 1500 || !app.updater->checked_at().has_value()) &&
         std::chrono::steady_clock::now() - start < 60s) {
    ordered_json state = app.window->call("state");
    ASSERT_TRUE(state.is_object());
    ++documents;
  }
  stop = true;
  poker.join();
  app.stop();
  EXPECT_GE(documents, 100);
  EXPECT_TRUE(app.updater->checked_at().has_value());
}

TEST(Controller, StatePollsAnswerFromMemory) {
  // A macOS layout, so that discovery would find a client under HOME if a poll looked.
  PlatformOverride mac(false, true);
  App app(true, true);
  fs::path found = app.dir / "Applications" / "World of Warcraft" / "_retail_";
  fs::create_directories(found / "Interface" / "AddOns" / "Trailvex");
  app.settings->update([](Settings& s) { s.game.reset(); });
  const int saves = app.store->saves.load();
  Tray& tray = app.make(false, false);
  const int loads = app.store->loads.load();
  EXPECT_EQ(loads, 1) << "the store is read once, at start";
  app.store->delay_ms = 200;  // a keyring that has become slow
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    ordered_json state = tray.ui_state();
    ASSERT_TRUE(state["signed_in"]);
    ASSERT_EQ(state["name"], "Aerin");
    ASSERT_TRUE(state["game"].is_null()) << "a poll looked for game clients";
  }
  EXPECT_EQ(app.store->loads.load(), loads);
  EXPECT_EQ(app.store->saves.load(), saves);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // What a loop's discovery found is shown from then on; the setting wins over it.
  EXPECT_EQ(app.updater->game(), found);
  EXPECT_EQ(tray.ui_state()["game"], found.string());
  app.settings->update([&](Settings& s) { s.game = app.client.game().string(); });
  EXPECT_EQ(tray.ui_state()["game"], app.client.game().string());

  // Asking the server again who the player is writes nothing when nothing changed; a change
  // is written once and read back from memory.
  app.store->delay_ms = 0;
  app.account->recheck();
  EXPECT_EQ(app.store->saves.load(), saves);
  app.server.set_player({"Aerin the Bold", "aerin", false});
  app.account->recheck();
  EXPECT_EQ(app.store->saves.load(), saves + 1);
  EXPECT_EQ(tray.ui_state()["name"], "Aerin the Bold");
  EXPECT_EQ((*app.store->MemoryStore::load())["name"], "Aerin the Bold");
  tray.sign_out();
  EXPECT_EQ(app.store->clears.load(), 1);
  EXPECT_FALSE(tray.ui_state()["signed_in"]);
  EXPECT_EQ(app.store->loads.load(), loads);
}

// A poll that names the document the page holds is answered with its tag alone while nothing
// changed, and with the new document when something did; the images reach the page once,
// by their short names.
TEST(Controller, StatePollsSayOnlyWhatChanged) {
  App app(true);
  Tray& tray = app.make(false, false);
  auto poll = [&](const std::string& held) {
    return tray.call("state", ordered_json::array({held}));
  };
  const ordered_json first = poll("");
  ASSERT_TRUE(first.contains("state"));
  const std::string tag = first["tag"].get<std::string>();
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(first["state"], tray.ui_state()) << "the document the untagged call gives";
  // Every key of the document is there; the images are short names, not data URIs.
  EXPECT_LT(json_compact(first["state"]).size(), 4096u);
  const std::string logo = first["state"]["logo"], crest = first["state"]["crest"];
  EXPECT_EQ(logo.rfind("image:", 0), 0u);
  EXPECT_NE(logo, crest);
  EXPECT_EQ(tray.call("image", ordered_json::array({logo})), tray.logo());
  EXPECT_EQ(tray.call("image", ordered_json::array({crest})), tray.crest());
  for (const ordered_json& bad : {ordered_json("image:00"), ordered_json(5), ordered_json()})
    EXPECT_THROW(tray.call("image", ordered_json::array({bad})), BridgeRefused) << bad;

  for (int i = 0; i < 3; ++i) {
    const ordered_json same = poll(tag);
    EXPECT_EQ(same, (ordered_json{{"tag", tag}}));
    EXPECT_LT(json_compact(same).size(), 64u);
  }
  // Another tag than the app's (an older document, text of another kind) gets the document.
  EXPECT_TRUE(poll("0123456789abcdef").contains("state"));
  EXPECT_TRUE(tray.call("state", ordered_json::array({7})).contains("state"));

  tray.checking = true;
  const ordered_json changed = poll(tag);
  ASSERT_TRUE(changed.contains("state"));
  EXPECT_NE(changed["tag"], tag);
  EXPECT_EQ(changed["state"]["checking"], true);
  EXPECT_EQ(poll(changed["tag"]), (ordered_json{{"tag", changed["tag"]}}));
  tray.checking = false;
  EXPECT_EQ(poll(tag)["tag"], tag) << "the same document has the same tag again";
  const Bridge bridge = tray.api();
  for (const char* quick : {"state", "image"})
    EXPECT_NE(std::find(bridge.quick.begin(), bridge.quick.end(), quick), bridge.quick.end());
}

TEST(Controller, UploadedNoticeWithItsAge) {
  App app(true);
  Tray& tray = app.make(false, false);
  EXPECT_EQ(tray.ui_state()["uploaded"], nullptr);
  app.uploader->report("Uploaded 3 rows.");
  EXPECT_EQ(tray.ui_state()["uploaded"], "Uploaded 3 rows. (just now)");
}

// A packaged Windows copy (its stamp set for the test's life) whose folder source offers a newer
// app build; `updater()` makes the app's updater for that stamp.
struct NewerAppOffered {
  testing::StampOverride stamp{BuildStamp{"00000001", "2026-01-01T00:00:00Z"}};
  PlatformOverride windows{true, false};
  App app{true, true};
  publish::Published build = [this] {
    publish::BuildOptions later;
    later.published = "2026-12-01T00:00:00Z";
    return testing::make_build(app.dir / "source", release::APP,
                               testing::sample_files(release::APP), later);
  }();
  std::string zip = build.manifest["zip"]["name"].get<std::string>();
  void updater() {
    app.updater = std::make_shared<Updater>(
        *app.settings, testing::test_keys(), [] { return false; }, STAMP, app.account.get(),
        std::make_shared<Catalog>(std::nullopt));
  }
};

TEST(Controller, FailingAppDownloadLeavesNoUpdateAndThePassRuns) {
  // A packaged Windows copy finds a newer app build whose archive cannot be downloaded.
  NewerAppOffered offered;
  App& app = offered.app;
  fs::remove(offered.build.folder / offered.zip);
  testing::make_build(app.dir / "source", PKG, testing::sample_files(PKG));
  offered.updater();
  Tray& tray = app.make(false, false);
  app.start();
  ASSERT_TRUE(eventually([&] { return app.updater->checked_at().has_value(); }));
  app.stop();
  // The failure stays on the page, in the player's words, until the next try.
  ASSERT_TRUE(tray.app_update().has_value());
  EXPECT_EQ(tray.app_update()->stage, AppUpdate::Stage::failed);
  std::vector<std::string> notices = app.notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices[0].find(" is missing"), std::string::npos) << notices[0];
  EXPECT_EQ(notices[0], tray.app_update()->text);
  EXPECT_EQ(app.updater->packages()[PKG].state, PackageState::installed)
      << "the addon pass still ran";
}

// A failed update of the app itself is shown on the page and told once in the tray, and the
// same build is not downloaded again at every turn of the loop, only at the normal checks' pace.
TEST(Controller, AFailedAppUpdateIsShownToldOnceAndNotTriedAgainAtEveryTurn) {
  NewerAppOffered offered;
  App& app = offered.app;
  testing::write_text(offered.build.folder / offered.zip, "not the signed archive");
  testing::HttpServer builds(app.dir / "source");
  app.settings->update([&](Settings& s) { s.source = builds.url(); });
  offered.updater();
  Tray& tray = app.make(false, false);
  EXPECT_FALSE(tray.update_self());
  const std::optional<AppUpdate> shown = tray.app_update();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->stage, AppUpdate::Stage::failed);
  EXPECT_EQ(shown->text,
            "The Trailvex update was not installed: the download does not match the signed "
            "build (damaged or replaced). Trailvex carries on as it is and tries again in 15 "
            "minutes.");
  const ordered_json state = tray.ui_state()["app_update"];
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["text"], shown->text);
  for (int turn = 0; turn < 3; ++turn) EXPECT_FALSE(tray.update_self());
  EXPECT_EQ(builds.requests("/companion/" + offered.zip).size(), 1u) << "downloaded at every turn";
  const std::vector<std::string> told = app.notices();
  EXPECT_EQ(std::count(told.begin(), told.end(), shown->text), 1);
  EXPECT_EQ(tray.app_update(), shown) << "the failure stays shown until the next try";
}

TEST(Controller, ShortWorkersEndOnTheirOwnAndLeaveNothingBehind) {
  App app(true, true);
  Tray& tray = app.make(false, false);
  // Warm up once, so what the first use of a library keeps for good is not counted.
  tray.set_sharing(true);
  tray.sign_in();
  tray.cancel_signin();
  ASSERT_TRUE(eventually([&] { return tray.live_threads() == 0; }));
  const int tasks = task_count();
  const int mappings = mapping_count();
  for (int i = 0; i < 100; ++i) tray.set_sharing(i % 2 == 0);
  for (int i = 0; i < 10; ++i) {
    tray.sign_in();
    ASSERT_TRUE(eventually([&] { return tray.signin().url.has_value(); }));
    tray.cancel_signin();
    ASSERT_TRUE(eventually([&] { return !tray.signin().busy; }, 5));
  }
  ASSERT_TRUE(eventually([&] { return tray.live_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return task_count() <= tasks; }, 5))
      << task_count() << " threads, " << tasks << " before";
  // 60 finished workers that were never released would keep 120 mappings. ThreadSanitizer maps
  // memory of its own for every thread it has seen, so there only the thread count tells.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(mapping_count() - mappings, 40)
      << mapping_count() << " mappings, " << mappings << " before";
#else
  (void)mappings;
#endif
}

TEST(Controller, WithoutAWindowRunWaitsUntilQuit) {
  App app(true, true);
  Tray& tray = app.make(false, false);
  EXPECT_EQ(tray.window(), nullptr);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    tray.run();
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(app.tray_icon->activate("Open Trailvex"));
  EXPECT_TRUE(app.tray_icon->activate("Quit"));
  runner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(tray.stopping.load());
}

}  // namespace
}  // namespace trailvex
