#include "system.h"
#include "system_testing.h"
#include "desktop.h"
#include "disk.h"
#include "disk_testing.h"
#include "system_json.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "kit/child.h"
#include "kit/fault_disk.h"
#include "kit/stamp_override.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::start_child;
using testing::TempDir;
using testing::wait_for;

TEST(DataDir, EachSystemHasItsFolder) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  struct Case {
    bool windows, mac;
    const char* local_app_data;  // nullptr: unset
    fs::path expected;
  } cases[] = {
      {false, false, nullptr, home / ".tolvane-coach-app"},
      {false, true, nullptr, home / "Library/Application Support/TolvaneCoach"},
      {true, false, "C:/Users/ann/AppData/Local",
       fs::path("C:/Users/ann/AppData/Local") / "TolvaneCoach"},
      {true, false, "", home / "TolvaneCoach"},
      {true, false, nullptr, home / "TolvaneCoach"},
  };
  for (const auto& c : cases) {
    PlatformOverride flags(c.windows, c.mac);
    std::optional<EnvOverride> local;
    if (c.local_app_data)
      local.emplace("LOCALAPPDATA", c.local_app_data);
    else
      ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(data_dir(), c.expected) << c.windows << c.mac;
    EXPECT_FALSE(fs::exists(c.expected)) << "data_dir must not create the folder";
  }
}

// Folders 0700 and files 0600 all the way down; a link is neither followed nor changed, so
// a link into another place cannot make the app change that place.
TEST(DataDir, MakePrivateClosesEverythingButFollowsNoLink) {
  TempDir dir;
  const fs::path data = dir / "data", outside = dir / "outside";
  testing::write_text(data / "companion.json", "{}");
  testing::write_text(data / "backups" / "a.lua", "A = 1\n");
  testing::write_text(data / "deep" / "er" / "b.json", "{}");
  testing::write_text(outside / "theirs.txt", "theirs");
  fs::create_symlink(outside / "theirs.txt", data / "link-to-file");
  fs::create_directory_symlink(outside, data / "link-to-folder");
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  for (const fs::path& folder :
       {data, data / "backups", data / "deep", data / "deep" / "er", outside})
    fs::permissions(folder, open);
  for (const fs::path& file : {data / "companion.json", data / "backups" / "a.lua",
                               data / "deep" / "er" / "b.json", outside / "theirs.txt"})
    fs::permissions(file, readable);

  make_private(data);

  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  for (const fs::path& folder : {data, data / "backups", data / "deep", data / "deep" / "er"})
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  for (const fs::path& file :
       {data / "companion.json", data / "backups" / "a.lua", data / "deep" / "er" / "b.json"})
    EXPECT_EQ(mode(file), rw) << file;
  EXPECT_EQ(mode(outside), open);
  EXPECT_EQ(mode(outside / "theirs.txt"), readable);
  make_private(dir / "not-there");  // nothing to do, no failure
}

TEST(BuildStamp, DeveloperCopyHasNone) {
  testing::StampOverride stamp(std::nullopt);
  EXPECT_FALSE(packaged());
  EXPECT_TRUE(stamp::current().is_null());
  EXPECT_EQ(bundled("ui.html", "/src/desktop/app/ui.html"), fs::path("/src/desktop/app/ui.html"));
  PlatformOverride mac(false, true);
  EXPECT_FALSE(mac_bundle().has_value());
}

TEST(BuildStamp, PublishedBuildUsesItsResourceFolder) {
  testing::StampOverride stamp(BuildStamp{"0a1b2c3d", "2026-12-01T10:00:00Z"});
  EXPECT_TRUE(packaged());
  EXPECT_EQ(json_line(stamp::current()),
            R"({"build": "0a1b2c3d", "published": "2026-12-01T10:00:00Z"})");
  // Linux: <prefix>/bin/trailvex -> <prefix>/share/trailvex
  fs::path exe = executable_path();
  EXPECT_EQ(bundled("ui.html", "x"), exe.parent_path().parent_path() / "share/trailvex/ui.html");
  {
    PlatformOverride mac(false, true);
    ASSERT_TRUE(mac_bundle().has_value());
    EXPECT_EQ(*mac_bundle(), fs::weakly_canonical(exe).parent_path().parent_path().parent_path());
  }
  {
    PlatformOverride linux_flags(false, false);
    EXPECT_FALSE(mac_bundle().has_value());
  }
}

// One UTC text for the log, the publish tool and a manifest's expiry: seconds, or seconds and
// milliseconds cut (never rounded into the next second).
TEST(UtcText, SecondsOrMillisecondsCutNotRounded) {
  using namespace std::chrono;
  const system_clock::time_point at{seconds(1796117400)};  // 2026-12-01T09:30:00Z
  struct Case {
    system_clock::time_point moment;
    bool millis;
    std::string text;
  } cases[] = {
      {at, false, "2026-12-01T09:30:00Z"},
      {at, true, "2026-12-01T09:30:00.000Z"},
      {at + milliseconds(999) + microseconds(900), true, "2026-12-01T09:30:00.999Z"},
      {at + milliseconds(999) + microseconds(900), false, "2026-12-01T09:30:00Z"},
      {system_clock::time_point{}, false, "1970-01-01T00:00:00Z"},
      {at + hours(24 * 31), true, "2027-01-01T09:30:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.moment, c.millis), c.text);
}

// The calendar of a Unix time: UTC whatever the computer's zone, and the computer's own zone
// for the times a player reads, across midnight and the turn of a year both ways.
TEST(CalendarTime, UtcStaysAndLocalFollowsTheZone) {
  const auto text = [](const std::tm& t) {
    char out[80];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min);
    return std::string(out);
  };
  const std::time_t december = 1796117400;  // 2026-12-01T09:30:00Z
  const std::time_t new_year = 1798761600;  // 2027-01-01T00:00:00Z
  struct Case {
    const char* zone;  // the POSIX form, whose offset counts west of UTC
    std::time_t at;
    const char* utc;
    const char* local;
  } cases[] = {
      {"UTC", december, "2026-12-01 09:30", "2026-12-01 09:30"},
      {"<+02>-2", december + 13 * 3600, "2026-12-01 22:30", "2026-12-02 00:30"},
      {"<+02>-2", new_year - 1800, "2026-12-31 23:30", "2027-01-01 01:30"},
      {"<-01>1", new_year + 1800, "2027-01-01 00:30", "2026-12-31 23:30"},
      {"<-01>1", 0, "1970-01-01 00:00", "1969-12-31 23:00"},
  };
  for (const auto& c : cases) {
    {
      EnvOverride zone("TZ", c.zone);
      ::tzset();
      EXPECT_EQ(text(utc_time(c.at)), c.utc) << c.zone << " " << c.at;
      EXPECT_EQ(text(local_time(c.at)), c.local) << c.zone << " " << c.at;
    }
    ::tzset();
  }
}

TEST(JsonForms, ThreeWritersAsciiOnly) {
  ordered_json v =
      ordered_json::parse(R"({"b": [1, "é😀", {"x": null}], "a": {}, "c": [], "d": true})");
  EXPECT_EQ(json_compact(v), R"({"b":[1,"\u00e9\ud83d\ude00",{"x":null}],"a":{},"c":[],"d":true})");
  EXPECT_EQ(json_line(v),
            R"({"b": [1, "\u00e9\ud83d\ude00", {"x": null}], "a": {}, "c": [], "d": true})");
  EXPECT_EQ(json_indented(v),
            "{\n \"b\": [\n  1,\n  \"\\u00e9\\ud83d\\ude00\",\n  {\n   \"x\": null\n  }\n ],\n"
            " \"a\": {},\n \"c\": [],\n \"d\": true\n}");
  // Control characters and quotes are escaped; invalid UTF-8 never throws.
  EXPECT_EQ(json_compact(ordered_json("a\"\\\n\x01")), R"("a\"\\\n\u0001")");
  EXPECT_NO_THROW(json_line(ordered_json(std::string("\xff\xfe"))));
}

TEST(JsonForms, ParseRefusesNonJson) {
  EXPECT_FALSE(parse_json("{").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_TRUE(parse_json("[1]")->is_array());
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  fs::path file = dir / "deep/folder/uploads.json";
  write_atomic(file, "first");
  write_atomic(file, "second, longer");
  EXPECT_EQ(testing::read_text(file), "second, longer");
  EXPECT_FALSE(fs::exists(dir / "deep/folder/uploads.json.tmp"));
  write_atomic(dir / "Trailvex.lua", "x", ".tvx-tmp");
  EXPECT_FALSE(fs::exists(dir / "Trailvex.lua.tvx-tmp"));
}

TEST(WriteAtomic, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  fs::path target = dir / "target";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(write_atomic(target, "data"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
}

// A test's disk passes on every operation it does not watch: each one made through a plain
// DiskWrapper reaches the disk under it, and happens.
TEST(DiskSeam, AWrapperPassesEveryOperationOn) {
  using testing::DiskOp;
  TempDir dir;
  testing::FaultDisk below;  // counts what reaches it, and does it on the real disk
  DiskWrapper wrapper(below);
  EXPECT_EQ(&wrapper.target(), &below);
  const fs::path folder = dir / "a", file = folder / "f", other = folder / "g";
  struct Case {
    DiskOp op;
    std::function<void()> call;
    std::function<bool()> done;
  } cases[] = {
      {DiskOp::make_folder, [&] { wrapper.make_folder(folder); },
       [&] { return fs::is_directory(folder); }},
      {DiskOp::write, [&] { wrapper.write(file, "one"); },
       [&] { return testing::read_text(file) == "one"; }},
      {DiskOp::append, [&] { wrapper.append(file, "+two"); },
       [&] { return testing::read_text(file) == "one+two"; }},
      {DiskOp::sync, [&] { wrapper.sync(file); }, [] { return true; }},
      {DiskOp::sync, [&] { wrapper.sync_below(folder, {file}); }, [] { return true; }},
      {DiskOp::copy, [&] { wrapper.copy(file, other); },
       [&] { return testing::read_text(other) == "one+two"; }},
      {DiskOp::set_mode, [&] { wrapper.set_mode(other, fs::perms::owner_read); },
       [&] { return fs::status(other).permissions() == fs::perms::owner_read; }},
      {DiskOp::exchange, [&] { wrapper.write(other, "other"), wrapper.exchange(file, other); },
       [&] { return testing::read_text(file) == "other"; }},
      {DiskOp::rename, [&] { wrapper.rename(other, file); },
       [&] { return testing::read_text(file) == "one+two" && !fs::exists(other); }},
      {DiskOp::remove, [&] { wrapper.remove(folder); }, [&] { return !fs::exists(folder); }},
  };
  for (const Case& c : cases) {
    const int before = below.count(c.op);
    try {
      c.call();
    } catch (const fs::filesystem_error& e) {
      // Swapping two names in one step is not on every file system; the call reached it.
      if (c.op != DiskOp::exchange || e.code() != std::errc::not_supported) throw;
      wrapper.write(file, "other");
    }
    EXPECT_GT(below.count(c.op), before) << testing::op_name(c.op);
    EXPECT_TRUE(c.done()) << testing::op_name(c.op);
  }
  // The room left is the disk's under it too: one that is full says 0.
  testing::FaultDisk full = testing::FaultDisk::full_from(1);
  EXPECT_EQ(DiskWrapper(full).available(dir.path()), 0u);
  EXPECT_GT(DiskWrapper().available(dir.path()), 0u);
}

TEST(Backups, LabelsTellTheFilesApart) {
  struct Case {
    const char* path;
    const char* label;
  } cases[] = {
      {"/g/_retail_/WTF/Account/ACC/SavedVariables/Trailvex.lua", "_retail_ ACC Trailvex"},
      {"/g/_classic_/WTF/Account/ACC/Velkarn/Tolva/SavedVariables/Trailvex.lua",
       "_classic_ ACC Velkarn Tolva Trailvex"},
      {"/g/_retail_/WTF/Account/ACC/SavedVariables/Trailvex.lua.bak",
       "_retail_ ACC Trailvex.lua.bak"},
      {"/somewhere/else/Notes.lua", "else Notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_label(c.path), c.label) << c.path;
}

TEST(Backups, TheNewestFiveCopiesOfAFileAreKeptWithTheirTimes) {
  TempDir dir;
  EnvOverride home("HOME", dir.path().string());
  fs::path saved = dir / "_retail_/WTF/Account/ACC/SavedVariables/Trailvex.lua";
  fs::path other = dir / "_retail_/WTF/Account/ACC/Velkarn/Tolva/SavedVariables/Trailvex.lua";
  EXPECT_FALSE(keep_backup(saved).has_value()) << "nothing to keep yet";
  fs::create_directories(other.parent_path());
  testing::write_text(other, "other");
  testing::write_text(backups_dir() / "_retail_ ACC Trailvex 2026-01-01 00-00-00.000.lua.tvx-copy",
                      "a copy cut short");
  ASSERT_TRUE(keep_backup(other));
  std::vector<fs::path> copies;
  for (int i = 1; i <= 7; ++i) {
    testing::write_text(saved, "version " + std::to_string(i));
    fs::last_write_time(saved, fs::file_time_type::clock::now() - std::chrono::hours(i));
    std::optional<fs::path> copy = keep_backup(saved);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), backups_dir());
    EXPECT_EQ(fs::last_write_time(*copy), fs::last_write_time(saved));
    copies.push_back(*copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups_dir()))
    left.push_back(testing::read_text(entry.path()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other", "version 3", "version 4", "version 5",
                                            "version 6", "version 7"}));
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(fs::exists(copies[6]));
}

// Copies made after the clock ran ahead and was set right (their stamps lie in the future,
// some named before copies were numbered): each new copy is the newest and is kept; copies
// made in one millisecond never replace each other; a file kept already as it is is not
// copied again (a clear the game refuses again and again keeps one copy).
TEST(Backups, OrderedByTheAppsOwnCountNotTheClock) {
  TempDir dir;
  EnvOverride home("HOME", dir.path().string());
  fs::path saved = dir / "_retail_/WTF/Account/ACC/SavedVariables/Trailvex.lua";
  const std::string label = "_retail_ ACC Trailvex";
  testing::write_text(backups_dir() / (label + " 2099-01-01 00-00-00.000.lua"),
                      "ahead, unnumbered");
  testing::write_text(backups_dir() / (label + " 4 2098-01-01 00-00-00.000.lua"), "ahead, 4");
  for (int i = 1; i <= 3; ++i)
    testing::write_text(backups_dir() / (label + " " + std::to_string(i) + " 2097-0" +
                                         std::to_string(i) + "-01 00-00-00.000.lua"),
                        "ahead, " + std::to_string(i));
  std::vector<std::string> made;
  for (int i = 1; i <= 12; ++i) {
    const std::string text = "version " + std::to_string(i);
    testing::write_text(saved, text);
    std::optional<fs::path> copy = keep_backup(saved);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(fs::exists(*copy)) << "the copy just made is never the one pruned";
    EXPECT_EQ(testing::read_text(*copy), text) << "no copy replaced another";
    EXPECT_EQ(keep_backup(saved), copy) << "the same bytes are kept once";
    made.push_back(text);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(backups_dir()))
      left.push_back(testing::read_text(entry.path()));
    EXPECT_EQ(left.size(), static_cast<size_t>(BACKUPS_KEPT));
    if (i >= BACKUPS_KEPT) {
      std::sort(left.begin(), left.end());
      std::vector<std::string> newest(made.end() - BACKUPS_KEPT, made.end());
      std::sort(newest.begin(), newest.end());
      EXPECT_EQ(left, newest) << "after copy " << i;
    }
  }
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A data folder made by the first start is private from its first moment.
TEST(DataDir, TheFirstStartMakesItPrivate) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  pid_t child = start_child([] { return single_instance(0) ? 0 : 1; });
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_EQ(fs::status(home / ".tolvane-coach-app").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(SingleInstance, SecondCopyIsRefusedAtOnce) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = start_child([&] {
    bool ok = single_instance(0);
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = Clock::now();
  EXPECT_FALSE(single_instance(0));
  EXPECT_LT(seconds_since(start), 0.4);
  kill(holder, SIGKILL);
  wait_for(holder);
  // The lock of a killed holder blocks nothing; the leftover file is still there.
  EXPECT_TRUE(fs::exists(home / ".tolvane-coach-app/companion.lock"));
  EXPECT_TRUE(single_instance(0));
  // The lock is per handle: a second call in the same process is refused.
  EXPECT_FALSE(single_instance(0));
}

TEST(SingleInstance, WaitingCopyGetsTheLockWhenTheHolderEnds) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = start_child([&] {
    single_instance(0);
    char c = 'y';
    (void)!write(ready[1], &c, 1);
    sleep(3);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = Clock::now();
  EXPECT_TRUE(single_instance(15));
  double waited = seconds_since(start);
  EXPECT_GE(waited, 2.5);
  EXPECT_LE(waited, 4.0);
  wait_for(holder);
}

TEST(SingleInstance, WaitRunsOutWhileTheHolderStays) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = start_child([&] {
    single_instance(0);
    char c = 'y';
    (void)!write(ready[1], &c, 1);
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = Clock::now();
  EXPECT_FALSE(single_instance(2));
  double waited = seconds_since(start);
  EXPECT_GE(waited, 2.0);
  EXPECT_LE(waited, 3.0);
  kill(holder, SIGKILL);
  wait_for(holder);
}

// A second start asks the copy holding the lock to show its window through a pipe in the
// private data folder: each request reaches the holder once, the pipe is the user's alone,
// and with no holder listening the request fails at once and writes nowhere.
TEST(ShowRequest, ReachesTheCopyHoldingTheLockAndNoOneElse) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  const fs::path pipe_path = home / ".tolvane-coach-app/companion.show";
  EXPECT_FALSE(ask_to_show()) << "no copy listens yet";
  int shows[2];
  ASSERT_EQ(pipe(shows), 0);
  pid_t holder = start_child([&] {
    if (!single_instance(0)) return 3;
    listen_for_show([&] {
      char c = 's';
      (void)!write(shows[1], &c, 1);
    });
    char c = 'y';
    (void)!write(shows[1], &c, 1);
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(shows[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  struct stat st {};
  ASSERT_EQ(::lstat(pipe_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ask_to_show());
    c = 0;
    ASSERT_EQ(read(shows[0], &c, 1), 1);
    EXPECT_EQ(c, 's');
  }
  kill(holder, SIGKILL);
  wait_for(holder);
  // The pipe outlives the copy, but nobody reads it: the request fails without waiting.
  auto start = Clock::now();
  EXPECT_FALSE(ask_to_show());
  EXPECT_LT(seconds_since(start), 0.4);
  // Something else by that name (the folder is private, so only this user could put it
  // there) gets nothing written into it.
  fs::remove(pipe_path);
  testing::write_text(pipe_path, "kept");
  EXPECT_FALSE(ask_to_show());
  EXPECT_EQ(testing::read_text(pipe_path), "kept");
  // The next holder replaces it with its own pipe.
  EXPECT_TRUE(single_instance(0));
  listen_for_show([] {});
  ASSERT_EQ(::lstat(pipe_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(ask_to_show());
}

}  // namespace
}  // namespace trailvex
