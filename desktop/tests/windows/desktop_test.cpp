// Desktop integration on Windows with the real calls: the Run value under
// HKEY_CURRENT_USER, the page's app window, and the tasklist parser on lines recorded from
// Windows.
#include "system.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "desktop.h"
#include "desktop_testing.h"
#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// Key and value name spelled out here so the tests read the registry directly. They must match
// what set_start_at_login writes, or run_value finds nothing after an "on".
constexpr const wchar_t* RUN_KEY_W = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_NAME_W = L"TolvaneCoachCompanion";

// The Run value's type and text, or nothing when it is not there.
std::optional<std::pair<DWORD, std::wstring>> run_value() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, bytes = 0;
  std::optional<std::pair<DWORD, std::wstring>> result;
  // The first query passes no buffer and only learns the type and the size. The size is in bytes,
  // so it is divided by the width of a wchar_t: L"ab" stored with its zero is 6 bytes, giving 3
  // characters, and the loop below trims the zero so the text compares equal to a plain wstring.
  if (RegQueryValueExW(key, RUN_NAME_W, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    RegQueryValueExW(key, RUN_NAME_W, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    result.emplace(type, text);
  }
  RegCloseKey(key);
  return result;
}

// Ignores a missing key or value, so it can run before a test that has written nothing and after
// one that already removed the entry.
void remove_run_value() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, RUN_NAME_W);
  RegCloseKey(key);
}

// ---- Child roles ----

// start-at-login on|off <file>: switches the entry of this copy, then writes "1" or "0"
// for what starts_at_login() reports afterwards.
int start_at_login_role(const std::vector<std::wstring>& args) {
  set_start_at_login(args.at(0) == L"on");
  // The answer goes through a file because the parent test sees only the exit code otherwise. It
  // is written after the switch, so it shows the state the child itself reads back.
  write_bytes(args.at(1), starts_at_login() ? "1" : "0");
  return 0;
}
// Makes the role reachable as "--child start-at-login"; the arguments after the role name arrive
// as args, the switch at 0 and the report file at 1.
TRAILVEX_CHILD_ROLE(L"start-at-login", start_at_login_role);

// ---- Start at login ----

class StartAtLogin : public ::testing::Test {
 protected:
  // Cleared before as well as after, because an entry already there would make the first "off"
  // checks fail.
  void SetUp() override { remove_run_value(); }
  void TearDown() override { remove_run_value(); }
};

TEST_F(StartAtLogin, OnWritesTheQuotedExecutableAndOffRemovesIt) {
  EXPECT_FALSE(starts_at_login());
  set_start_at_login(true);
  EXPECT_TRUE(starts_at_login());
  auto value = run_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->first, static_cast<DWORD>(REG_SZ));
  // The quotes enclose the path alone and the option stays outside them, so a path with spaces
  // still splits into one program and one argument.
  EXPECT_EQ(value->second, L"\"" + test_program().wstring() + L"\" --background");

  set_start_at_login(true);  // a second "on" replaces the value, never adds another
  // Compares type and text together, so a second "on" that changed either one would show.
  EXPECT_EQ(run_value(), value);

  set_start_at_login(false);
  EXPECT_FALSE(starts_at_login());
  EXPECT_FALSE(run_value().has_value());
}

TEST_F(StartAtLogin, OffWhenAlreadyOffIsNoError) {
  EXPECT_NO_THROW(set_start_at_login(false));
  EXPECT_NO_THROW(set_start_at_login(false));
  EXPECT_FALSE(starts_at_login());
  EXPECT_FALSE(run_value().has_value());
}

// starts_at_login must not compare the stored path with the running program: the entry below names
// a folder this test never creates, and it still counts as on.
TEST_F(StartAtLogin, AnEntryNamingAnotherLocationStillReadsAsOn) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  const wchar_t old[] = L"\"C:\\Old Place\\Trailvex.exe\" --background";
  // old is an array, so sizeof gives its whole size in bytes with the terminating zero, as REG_SZ
  // data needs. With a pointer it would give only the pointer's size.
  RegSetValueExW(key, RUN_NAME_W, 0, REG_SZ, reinterpret_cast<const BYTE*>(old), sizeof old);
  RegCloseKey(key);
  EXPECT_TRUE(starts_at_login());
}

// The entry names whichever program makes the call, so a copy of this test program is run from a
// folder with spaces and a Cyrillic letter, and the child does the switching there.
TEST_F(StartAtLogin, AnAppInAFolderWithSpacesIsQuotedWhole) {
  TempDir dir;
  fs::path copy = dir / L"Program Files \u0416" / "Trail vex" / "Trailvex.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(test_program(), copy);

  Child on = Child::program(copy, {L"--child", L"start-at-login", L"on", (dir / "on").wstring()});
  // The wait has to come before the checks, since both the report file and the Run value are
  // written by the child.
  ASSERT_EQ(on.wait(), std::optional<DWORD>(0));
  EXPECT_EQ(read_bytes(dir / "on"), "1");
  auto value = run_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->second, L"\"" + copy.wstring() + L"\" --background");

  Child off =
      Child::program(copy, {L"--child", L"start-at-login", L"off", (dir / "off").wstring()});
  ASSERT_EQ(off.wait(), std::optional<DWORD>(0));
  EXPECT_EQ(read_bytes(dir / "off"), "0");
  EXPECT_FALSE(run_value().has_value());
}

// ---- The installed program's entry ----

// The entry's place for these tests: beside the real one, never it.
constexpr const char* TEST_UNINSTALL_KEY = "Software\\TrailvexTests\\Uninstall\\Trailvex";
// The same key as the narrow constant, for the direct registry calls. The two must stay equal, or
// set and get would work on a different entry than note_installed_version is given.
constexpr const wchar_t* TEST_UNINSTALL_KEY_W = L"Software\\TrailvexTests\\Uninstall\\Trailvex";

// Works on a private registry subtree that is deleted whole around each test. A subtree that is
// not there is fine, as the result of the deletion is ignored.
class InstalledVersion : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TrailvexTests"); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TrailvexTests"); }
  static void set(const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    // Creates the key or opens the one already there, so several calls build up one entry. A
    // failed assertion here returns from set only, and the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEST_UNINSTALL_KEY_W, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminating zero: L"ab" is passed as 6.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  static std::optional<std::wstring> get(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, TEST_UNINSTALL_KEY_W, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      return std::nullopt;
    wchar_t text[512] = {};
    // One character less than the buffer is offered, 511 of 512, so the zeroed last one ends the
    // text even when the stored value has no terminator. A longer value makes the query fail and
    // reads as nothing.
    DWORD bytes = sizeof text - sizeof(wchar_t), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(text);
  }
};

TEST_F(InstalledVersion, WrittenOnlyWhenTheEntryNamesTheRunningProgramsFolder) {
  const BuildStamp stamp{"0123abce", "2026-12-02T10:00:00Z"};
  // The published time turns into the version with its seconds dropped, followed by the build id
  // in brackets: 2026-12-02T10:00:00Z gives 2026.12.02.1000.
  const std::wstring shown = L"2026.12.02.1000 (0123abce)";
  const fs::path program =
      L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex\\trailvex.exe";
  const struct {
    const char* what;
    std::wstring location;
    fs::path program;
    bool written;
  } cases[] = {
      {"the program's folder", L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex",
       program, true},
      {"other case, a trailing separator",
       L"c:\\users\\\u0142ucja\\appdata\\local\\programs\\trailvex\\", program, true},
      {"a folder above a program in a folder of its own",
       L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex",
       L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex\\app\\trailvex-0123abce.exe",
       true},
      {"the long-path form of the program",
       L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex",
       L"\\\\?\\C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex\\trailvex.exe", true},
      {"a folder whose name only begins the same",
       L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trail", program, false},
      {"a copy run from elsewhere", L"C:\\Users\\\u0141ucja\\AppData\\Local\\Programs\\Trailvex",
       L"C:\\Users\\\u0141ucja\\Downloads\\Trailvex\\trailvex.exe", false},
      {"no location", L"", program, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts every case from an empty entry; otherwise the InstallLocation of the case before
    // would still be there for the one that sets none.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TrailvexTests");
    set(L"DisplayVersion", L"2026.12.01.0930 (0123abcd)");
    if (!c.location.empty()) set(L"InstallLocation", c.location);
    EXPECT_EQ(note_installed_version(TEST_UNINSTALL_KEY, c.program, stamp), c.written);
    // Checks the registry besides the return value, so a refusal must also leave the old version
    // text untouched.
    EXPECT_EQ(get(L"DisplayVersion"), c.written ? shown : L"2026.12.01.0930 (0123abcd)");
  }
}

// Three calls in order: without an entry nothing is created, with only an InstallLocation the
// missing DisplayVersion is added, and with the same text already stored the call returns false.
TEST_F(InstalledVersion, NoEntryIsNoErrorAndTheSameVersionIsNotWrittenAgain) {
  const BuildStamp stamp{"0123abcd", "2026-12-01T09:30:00Z"};
  const fs::path program = test_program();
  EXPECT_FALSE(note_installed_version(TEST_UNINSTALL_KEY, program, stamp));
  EXPECT_FALSE(get(L"DisplayVersion").has_value()) << "no entry is made where the setup made none";

  set(L"InstallLocation", program.parent_path().wstring());
  EXPECT_TRUE(note_installed_version(TEST_UNINSTALL_KEY, program, stamp));
  EXPECT_EQ(get(L"DisplayVersion"), std::wstring(L"2026.12.01.0930 (0123abcd)"));
  EXPECT_FALSE(note_installed_version(TEST_UNINSTALL_KEY, program, stamp));
}

// ---- The page in an app window ----

// Edge, found through its App Paths entry, gets the address as its app window; a stand-in
// msedge.exe (this program under that name) writes how it was started.
TEST(AppWindow, EdgeFromItsAppPathsEntryGetsTheAddressAsItsApp) {
  TempDir dir;
  const fs::path edge = dir.path() / "Edge Folder" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  fs::copy_file(test_program(), edge);
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const std::string url = "http://127.0.0.1:4242/launch/" + std::string(64, 'e');
  // App Paths entries may hold the path with or without quotes, and the folder's space makes the
  // difference matter.
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted path" : "plain path");
    fs::path report = edge;
    report += ".started";
    fs::remove(report);
    std::wstring value = quoted ? L"\"" + edge.wstring() + L"\"" : edge.wstring();
    // A null value name sets the key's default value, where App Paths keeps the program's path.
    // The call creates the key if needed and replaces the value in the second round.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    open_secret_in_browser(url, true);
    ASSERT_TRUE(wait_for_file(report, std::chrono::seconds(60)));
    // Comparing the whole report shows that the address arrives unchanged and that no other
    // argument is reported.
    EXPECT_EQ(read_bytes(report), "--app=" + url + "\n");
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

// ---- The process list ----

TEST(ProcessList, TasklistLinesRecordedOnWindows) {
  // `tasklist /FO CSV /NH` on Windows 10 and 11 (CRLF endings; sizes use the locale's
  // thousands separator, which may be a comma inside the quotes).
  std::string output =
      "\r\n"
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"System\",\"4\",\"Services\",\"0\",\"2,348 K\"\r\n"
      "\"svchost.exe\",\"1020\",\"Services\",\"0\",\"27,880 K\"\r\n"
      "\"Battle.net.exe\",\"6604\",\"Console\",\"1\",\"180,512 K\"\r\n"
      "\"Wow.exe\",\"9124\",\"Console\",\"1\",\"3,214,660 K\"\r\n"
      "\"WowClassic.exe\",\"9300\",\"Console\",\"1\",\"1,914,112 K\"\r\n"
      "\"\",\"77\",\"Console\",\"1\",\"0 K\"\r\n"
      "\"World of Warcraft Launcher.exe\",\"7000\",\"Console\",\"1\",\"50,000 K\"\r\n";
  std::vector<std::string> names = parse_process_list(output);
  // The blank first line and the process without a name each give an empty entry, while the final
  // line ending adds none: nine names in all. Commas inside the quoted sizes must not disturb the
  // first field.
  EXPECT_EQ(names, (std::vector<std::string>{"", "System Idle Process", "System", "svchost.exe",
                                             "Battle.net.exe", "Wow.exe", "WowClassic.exe", "",
                                             "World of Warcraft Launcher.exe"}));
  std::vector<std::string> games;
  for (const auto& n : names)
    if (is_game(n)) games.push_back(n);
  // Battle.net.exe and the empty names are left out, so neither an open launcher of that name nor
  // a blank line counts as a running game.
  EXPECT_EQ(games, (std::vector<std::string>{"Wow.exe", "WowClassic.exe",
                                             "World of Warcraft Launcher.exe"}));
}

TEST(ProcessList, ListingTheRunningProcessesWorks) {
  // Wine's own tasklist prints nothing (Wine 8), so under Wine this shows only that the
  // listing runs and its empty output means "no game"; on Windows it finds this program.
  std::vector<std::string> names = process_names();
  // Holds only while no game is open on the machine running the tests.
  EXPECT_FALSE(game_running());
  if (!names.empty()) {
    // Only the file name is compared, since the listing carries names without folders.
    std::string me = utf8(test_program().filename());
    EXPECT_NE(std::find(names.begin(), names.end(), me), names.end()) << me;
  }
}

}  // namespace
}  // namespace trailvex
