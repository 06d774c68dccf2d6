/*
 * Checks that a packaged copy switches start-at-login on at its first start and leaves it alone
 * afterwards, with the settings record in either form. The settings file in a temporary folder is
 * what links one simulated start to the next: each start loads it again, and the saved
 * autostart_set flag tells a later start that the default was already applied. Tests that pass a
 * Setter only record the request. Those that leave it out write the real login entry, under a
 * temporary HOME.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/temp_dir.h"
#include "service.h"
#include "desktop.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// Records every call of the setter; can be told to fail.
struct Setter {
  std::vector<bool> calls;
  bool fail = false;
  // The returned function points back at this Setter, so the Setter must outlive it; calls add up
  // over several starts.
  StartAtLoginSetter fn() {
    return [this](bool on) {
      // Recorded before the throw, so a failed attempt counts too.
      calls.push_back(on);
      if (fail)
        throw fs::filesystem_error("cannot write the entry",
                                   std::error_code(EACCES, std::generic_category()));
    };
  }
};

// Both forms of the settings record the app may hold behave the same.
enum class Form { shared, plain };

class FirstStartDefault : public ::testing::TestWithParam<Form> {
 protected:
  // One start of the app: load the file, apply the default, report the record it ends with.
  Settings start(bool packaged, Setter& setter) {
    Settings loaded = Settings::load(file_);
    if (GetParam() == Form::shared) {
      SharedSettings shared(loaded);
      start_with_windows_by_default(shared, packaged, setter.fn());
      return shared.get();
    }
    // This form is changed in place, so the same object carries the result.
    start_with_windows_by_default(loaded, packaged, setter.fn());
    return loaded;
  }
  bool saved_flag() {
    // Reads the raw JSON, not Settings::load, so the key's name on disk is checked as well.
    auto parsed = parse_json(testing::read_text(file_));
    return parsed && (*parsed)["autostart_set"] == true;
  }

  TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  fs::path file_ = dir_ / "companion.json";
};

TEST_P(FirstStartDefault, DeveloperCopyDoesNothing) {
  Setter setter;
  Settings after = start(false, setter);
  EXPECT_TRUE(setter.calls.empty());
  EXPECT_FALSE(after.autostart_set);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_P(FirstStartDefault, PackagedFirstStartOnceThenNeverAgain) {
  Setter setter;
  Settings first = start(true, setter);
  EXPECT_EQ(setter.calls, std::vector<bool>{true});
  EXPECT_TRUE(first.autostart_set);
  EXPECT_TRUE(saved_flag());
  std::string saved = testing::read_text(file_);

  Settings second = start(true, setter);
  EXPECT_EQ(setter.calls.size(), 1u) << "a second start leaves the entry alone";
  EXPECT_TRUE(second.autostart_set);
  EXPECT_EQ(testing::read_text(file_), saved);
}

TEST_P(FirstStartDefault, KeepsTheOtherSettings) {
  // The file exists but has no autostart_set, so this still counts as a first start.
  testing::write_text(file_, R"({"packages": ["tolvane-coach"], "sharing": false, "game": "/g"})");
  Setter setter;
  start(true, setter);
  Settings reloaded = Settings::load(file_);
  EXPECT_TRUE(reloaded.autostart_set);
  EXPECT_FALSE(reloaded.sharing);
  EXPECT_EQ(reloaded.game, std::optional<std::string>("/g"));
}

TEST_P(FirstStartDefault, SetterFailureSavesNothingAndTriesAgainNextStart) {
  Setter setter;
  setter.fail = true;
  // Spelled out instead of calling start(), because the record must be inspected after the throw.
  Settings loaded = Settings::load(file_);
  if (GetParam() == Form::shared) {
    SharedSettings shared(loaded);
    EXPECT_THROW(start_with_windows_by_default(shared, true, setter.fn()), fs::filesystem_error);
    EXPECT_FALSE(shared.get().autostart_set);
  } else {
    EXPECT_THROW(start_with_windows_by_default(loaded, true, setter.fn()), fs::filesystem_error);
    EXPECT_FALSE(loaded.autostart_set);
  }
  EXPECT_FALSE(fs::exists(file_));

  setter.fail = false;
  Settings next = start(true, setter);
  // One entry from the failed start and one from the retry.
  EXPECT_EQ(setter.calls, (std::vector<bool>{true, true}));
  EXPECT_TRUE(next.autostart_set);
  EXPECT_TRUE(saved_flag());
}

// The real entry, the macOS launch agent and the XDG autostart entry of other systems: on at
// the first start; the player turns it off; it stays off.
TEST_P(FirstStartDefault, PlayersChoiceOffSurvivesTheNextStart) {
  struct System {
    bool mac;
    const char* entry;
  } systems[] = {{true, "Library/LaunchAgents/app.trailvex.companion.plist"},
                 {false, ".config/autostart/app.trailvex.companion.desktop"}};
  for (const System& system : systems) {
    TempDir home;
    EnvOverride h("HOME", home.path().string());
    EnvOverride xdg("XDG_CONFIG_HOME", "");
    PlatformOverride flags(false, system.mac);
    // Both rounds share file_. Without this, the flag saved in the first round would stop the
    // second from writing its entry.
    fs::remove(file_);
    Settings loaded = Settings::load(file_);
    auto apply = [&](Settings& s) {
      if (GetParam() == Form::shared) {
        SharedSettings shared(s);
        start_with_windows_by_default(shared, true);
      } else {
        start_with_windows_by_default(s, true);
      }
    };
    apply(loaded);
    EXPECT_TRUE(starts_at_login()) << system.entry;
    EXPECT_TRUE(fs::exists(home / system.entry));
    // Removes only the entry; the flag stays in file_, and that keeps the next start from
    // switching it on again.
    set_start_at_login(false);
    EXPECT_FALSE(fs::exists(home / system.entry));

    Settings again = Settings::load(file_);
    EXPECT_TRUE(again.autostart_set);
    apply(again);
    EXPECT_FALSE(starts_at_login()) << system.entry;
  }
}

// A developer copy's first start on Linux writes no autostart entry.
TEST_P(FirstStartDefault, DeveloperCopyWritesNoAutostartEntry) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  EnvOverride xdg("XDG_CONFIG_HOME", "");
  PlatformOverride other(false, false);
  Settings loaded = Settings::load(file_);
  if (GetParam() == Form::shared) {
    SharedSettings shared(loaded);
    start_with_windows_by_default(shared, false);
  } else {
    start_with_windows_by_default(loaded, false);
  }
  EXPECT_FALSE(starts_at_login());
  // Also catches an empty folder left behind, not just the entry.
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_FALSE(fs::exists(file_));
}

// Runs each test once per form, with names ending in /Shared or /Plain, such as
// Forms/FirstStartDefault.DeveloperCopyDoesNothing/Shared.
INSTANTIATE_TEST_SUITE_P(Forms, FirstStartDefault, ::testing::Values(Form::shared, Form::plain),
                         [](const auto& info) {
                           return info.param == Form::shared ? std::string("Shared")
                                                             : std::string("Plain");
                         });

}  // namespace
}  // namespace trailvex
