// The controller end to end against the real dev companion server (a child process): sign in
// through its page, install the member build, upload the game's records and clear them from
// the saved file once the game is closed, and quit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog.h"
#include "kit/builds.h"
#include "kit/checks.h"
#include "kit/dev_server.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "tray.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

const std::string PKG = "tolvane-coach";

using testing::eventually;

TEST(EndToEnd, SignInInstallUploadAndQuit) {
  testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  testing::GameClient client(dir.path());
  Files files = testing::sample_files(PKG, "e2e");
  files["Trailvex/Trailvex.toc"] = "## Interface: 40400\n## Title: Trailvex\nmain.lua\n";
  testing::make_build(dir / "builds", PKG, files);
  fs::path saved = client.write_records({"Elwynn", "Westfall"});
  testing::DevServer server(dir / "builds", dir / "uploads.sqlite", PKG);

  Settings s;
  s.source = server.url() + "/builds";
  s.server = server.url();
  s.game = client.game().string();
  s.path = dir / "data" / "companion.json";
  auto settings = std::make_shared<SharedSettings>(s);
  auto account = std::make_shared<Account>(server.url(), std::make_shared<MemoryStore>());
  auto game_on = std::make_shared<std::atomic<bool>>(true);
  auto running = [game_on] { return game_on->load(); };
  TrayOptions options;
  options.settings = settings;
  options.account = account;
  options.updater =
      std::make_shared<Updater>(*settings, testing::test_keys(), running, STAMP, account.get());
  options.uploader = std::make_shared<Uploader>(*settings, account.get(), running);
  options.make_window = false;
  options.open_browser = [](const std::string& url) {
    std::thread([url] {
      try {
        testing::browse_and_sign_in(url);
      } catch (...) {
      }
    }).detach();
  };
  Tray tray(std::move(options));
  std::thread runner([&] { tray.run(); });

  // Without a member's sign-in the catalog locks the members-only package.
  ASSERT_TRUE(eventually([&] { return tray.updater().checked_at().has_value(); }));
  EXPECT_EQ(tray.ui_state()["addons"][0]["state"], "locked");

  tray.sign_in();
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["signed_in"] == true; }));
  // The name follows the stored sign-in: the server is asked for it once the token is kept.
  EXPECT_TRUE(eventually([&] { return tray.ui_state()["name"] == "Aerin"; }));
  ASSERT_TRUE(eventually([&] { return tray.ui_state()["addons"][0]["state"] == "installed"; }));
  for (const auto& [path, bytes] : files)
    EXPECT_EQ(testing::read_text(client.addons() / path), bytes) << path;

  // The records go up while the game runs; they leave the file once it is closed.
  std::string before = testing::read_text(saved);
  game_on->store(false);
  ASSERT_TRUE(eventually([&] {
    tray.upload_wake.set();
    return testing::read_text(saved).find("Elwynn") == std::string::npos;
  }));
  EXPECT_NE(before.find("Westfall"), std::string::npos);
  EXPECT_TRUE(tray.ui_state()["uploaded"].is_string());

  tray.quit();
  runner.join();
  EXPECT_TRUE(tray.stopping.load());
}

}  // namespace
}  // namespace trailvex
