/*
 * Checks the desktop side of the app: spotting the running game, opening folders and one-time
 * addresses, showing notifications, and the entry that starts the app at login. Functions that
 * turn text into text are checked against tables; the others run against a temporary folder with
 * environment variables and platform flags overridden, so branches for Windows and macOS run here
 * too. Programs the code would start are replaced by shell scripts placed early in PATH, which
 * write their arguments to a file that the test then polls for. The override objects change state
 * of the whole process for one scope, so they must exist before the call under test and outlive
 * it. Tests that start real processes watch them through /proc, and several skip themselves when a
 * tool is not installed or the game already runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "kit/checks.h"
#include "kit/handoff.h"
#include "kit/stamp_override.h"
#include "kit/temp_dir.h"
#include "system.h"
#include "system_testing.h"
#include "desktop.h"
#include "desktop_testing.h"
#include "log.h"
#include "process.h"
#include "system_json.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::StampOverride;
using testing::TempDir;

using testing::eventually;

// Installed through StampOverride where the app must count as a packaged build. With no stamp the
// app counts as a developer copy, and launch_args then names bash and a script outside Windows.
const BuildStamp kStamp{"0a1b2c3d", "2026-12-01T10:00:00Z"};

// ---- The game test and the process listings ----

TEST(IsGame, NamesOfTheGameClient) {
  struct Case {
    const char* name;
    bool game;
  } cases[] = {
      {"Wow.exe", true},
      {"WowB.exe", true},
      {"WowClassic.exe", true},
      {"WOW.EXE", true},
      {"wowanything-at-all.exe", true},
      {"Wow", false},
      {"Wow.exe.bak", false},
      {"Battle.net.exe", false},
      {"", false},
      {"/Applications/World of Warcraft/_retail_/World of Warcraft.app/Contents/MacOS/World of "
       "Warcraft",
       true},
      {"/Applications/World of Warcraft/_classic_/World of Warcraft Classic.app/Contents/MacOS/x",
       true},
      {"/Applications/WORLD OF WARCRAFT/Launcher", true},
      {"/usr/bin/wow.exe", false},  // a path does not begin with "wow"
      {"World-of-Warcraft", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_game(c.name), c.game) << c.name;
}

// The name is the first quoted field, so the comma in "a,b.exe" does not end it, and a line with
// one field and no comma still gives its name. A line that does not open with a quote, such as the
// INFO notice, comes back whole and simply is not a game name.
TEST(ProcessList, TasklistLines) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {R"("Wow.exe","1234","Console","1","2,345,678 K")", "Wow.exe"},
      {"\"WowClassic.exe\",\"88\",\"Console\",\"1\",\"512 K\"\r", "WowClassic.exe"},
      {R"("System Idle Process","0","Services","0","8 K")", "System Idle Process"},
      {R"("","4","Services","0","20 K")", ""},
      {"", ""},
      {"\"Lonely.exe\"", "Lonely.exe"},
      {"INFO: No tasks are running which match the specified criteria.",
       "INFO: No tasks are running which match the specified criteria."},
      {R"("a,b.exe","5")", "a,b.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tasklist_line(c.line), c.name) << c.line;
  EXPECT_FALSE(is_game(parse_tasklist_line(R"("","4","Services","0","20 K")")));
}

// The three formats differ in more than their quoting. With the Linux flags the blanks around a
// name are trimmed, so "bash   " gives "bash"; on macOS a line is one path and the spaces inside
// it stay. On Windows a blank line is kept as an empty name, which is why the first row expects
// three names from two processes.
TEST(ProcessList, EachSystemsOutput) {
  struct Case {
    // Both flags false selects the Linux behaviour, here and in the other tables of this kind.
    bool windows, mac;
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {true,
       false,
       "\r\n\"svchost.exe\",\"1\",\"Services\",\"0\",\"9 "
       "K\"\r\n\"Wow.exe\",\"2\",\"Console\",\"1\",\"7 K\"\r\n",
       {"", "svchost.exe", "Wow.exe"}},
      {true, false, "", {}},
      {false,
       false,
       "  systemd\nbash   \n\tWowClassic.exe\n",
       {"systemd", "bash", "WowClassic.exe"}},
      {false,
       true,
       "/sbin/launchd\n/Applications/World of Warcraft/_retail_/World of "
       "Warcraft.app/Contents/MacOS/"
       "World of Warcraft\n",
       {"/sbin/launchd",
        "/Applications/World of Warcraft/_retail_/World of Warcraft.app/Contents/MacOS/World of "
        "Warcraft"}},
      {false, false, "", {}},
  };
  for (const auto& c : cases) {
    // The parser takes its format from the platform flags and not from an argument, so the
    // override has to be alive during the call. Being local to the loop body, it is undone before
    // the next row sets its own.
    PlatformOverride flags(c.windows, c.mac);
    EXPECT_EQ(parse_process_list(c.output), c.names) << c.output;
  }
}

TEST(ProcessList, ListsThisTestsOwnProcess) {
  // The kernel keeps at most 15 bytes of a program's name here and ends the text with a newline.
  // Comparing this form, and not the file name of the test program, keeps the check right when
  // that name is longer.
  std::string comm = testing::read_text("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // Stops at once if the name could not be read, since searching the list for nothing would fail
  // with a misleading message.
  ASSERT_FALSE(comm.empty());
  std::vector<std::string> names = process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), comm), names.end()) << comm;
  // Finding itself is not enough: a listing that saw just the calling process would pass the check
  // above and still miss the game.
  EXPECT_GT(names.size(), 1u);
}

// A copy of sleep named like the game client, so the process list shows it under that name.
class FakeGame {
 public:
  explicit FakeGame(const fs::path& dir) {
    fs::path exe = dir / "WowClassic.exe";
    // copy_file without options throws when the target exists, so a folder can serve for one
    // FakeGame at a time unless the copy is removed in between.
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    // "WowClassic.exe" has 14 characters and so fits uncut into the kernel's 15. The 300 seconds
    // bound how long the process can linger if the test run is killed before the destructor gets
    // to end it.
    pid_ = spawn({exe.string(), "300"}).pid;
  }
  ~FakeGame() { end(); }
  // May be called more than once: the test calls it to watch the game go away, and the destructor
  // calls it again. Setting pid_ to 0 at the end makes the second call return at once, so a number
  // the system has since given to another process is not signalled.
  void end() {
    // Zero and negative numbers have a special meaning to kill: 0 signals the test's own process
    // group and -1 every process the user may signal. The guard keeps both from reaching it.
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    // The runner reaps it; gone from /proc once reaped.
    fs::path proc = "/proc/" + std::to_string(pid_);
    eventually([&] { return !fs::exists(proc); });
    pid_ = 0;
  }
  long pid() const { return pid_; }

 private:
  long pid_ = 0;
};

TEST(GameRunning, FollowsAChildNamedLikeTheGame) {
  // Declared before the game so that it is destroyed after it: the child is ended first, and then
  // the folder that holds its program is removed.
  TempDir dir;
  // The last check needs game_running to turn false again, which ending our own child cannot bring
  // about while a real one runs.
  if (game_running()) GTEST_SKIP() << "a process named like the game already runs here";
  FakeGame game(dir.path());
  // Polled because a new child shows its parent's name until it has replaced itself with the
  // copied program.
  EXPECT_TRUE(eventually([] { return game_running(); }));
  std::vector<std::string> names = process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "WowClassic.exe"), names.end());
  // Ended by hand and not left to the destructor, so that the change from running to not running
  // can be observed inside the test.
  game.end();
  EXPECT_TRUE(eventually([] { return !game_running(); }));
}

// The names come in a fixed order: the last part of the first argument, split at either kind of
// slash, then the kernel name if it differs, then, for a Wine loader, a later argument that ends
// in ".exe". "wine64-preloader" is 16 characters and the kernel keeps 15, so that row gets both
// spellings before "Wow.exe". For "wine start /unix ...", the words that are not programs are
// passed over.
TEST(CommandNames, TheProgramTheKernelNameAndWhatAWineLoaderRuns) {
  const std::string wow = "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string comm;
    // Compared as a whole list, so the order and the absence of repeats are part of the
    // expectation. When the first argument and the kernel name both give "Wow.exe", it is listed
    // once.
    std::vector<std::string> names;
    bool game;
  } cases[] = {
      {"a program named like the game",
       {"/tmp/x/WowClassic.exe", "300"},
       "WowClassic.exe",
       {"WowClassic.exe"},
       true},
      {"the game as Wine shows it: the Windows path, then empty arguments",
       {wow, "", "", ""},
       "Wow.exe",
       {"Wow.exe"},
       true},
      {"the Windows path alone, under another kernel name",
       {wow},
       "sleep",
       {"Wow.exe", "sleep"},
       true},
      {"a Wine preloader running the game",
       {"/usr/bin/wine64-preloader", "/usr/bin/wine64", wow, "-launcherlogin"},
       "wine64-preloade",
       {"wine64-preloader", "wine64-preloade", "Wow.exe"},
       true},
      {"Proton's loader, whose path holds a space",
       {"/home/p/.steam/steam/steamapps/common/Proton 8.0/files/bin/wine64",
        "Z:\\home\\p\\Games\\WoW\\_classic_\\WOWCLASSIC.EXE"},
       "wine64",
       {"wine64", "WOWCLASSIC.EXE"},
       true},
      {"wine started by name",
       {"wine", "start", "/unix", "/home/p/WoW/_retail_/Wow.exe"},
       "wine",
       {"wine", "Wow.exe"},
       true},
      {"a Wine loader running something else",
       {"/usr/lib/wine/wine-preloader", "C:\\windows\\system32\\winedevice.exe"},
       "wine-preloader",
       {"wine-preloader", "winedevice.exe"},
       false},
      {"a loader opening the game's folder names no program",
       {"wine", "winefile", "C:\\Program Files (x86)\\World of Warcraft"},
       "wine",
       {"wine"},
       false},
      {"another program's arguments do not count",
       {"timeout", "90", "wine", wow},
       "timeout",
       {"timeout"},
       false},
      {"a program merely named like a loader",
       {"/opt/winelike", wow},
       "winelike",
       {"winelike"},
       false},
      {"renamed by exec -a: the kernel name still tells",
       {"sleeper", "300"},
       "Wow.exe",
       {"sleeper", "Wow.exe"},
       true},
      {"a kernel thread has no arguments", {}, "kworker/0:1", {"kworker/0:1"}, false},
      {"nothing at all", {""}, "", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = command_names(c.argv, c.comm);
    EXPECT_EQ(names, c.names) << c.what;
    // One matching name is enough. This ties the names to the answer that counts: in the "timeout"
    // row the game's path is among the arguments, yet no name is taken from it, because timeout is
    // not a loader.
    EXPECT_EQ(std::any_of(names.begin(), names.end(), [](auto& n) { return is_game(n); }), c.game)
        << c.what;
  }
  // Loaders are recognised by their full name, as the "winelike" row shows. A loader installed
  // under another name would need an entry in this list, and this check would have to change along
  // with it.
  EXPECT_EQ(WINE_LOADERS,
            (std::vector<std::string>{"wine", "wine64", "wine-preloader", "wine64-preloader"}));
}

// A child process whose argument list is set whole, the program's own name included (bash's
// exec -a), as Wine and its loaders set theirs.
class Disguised {
 public:
  // bash -c takes the word after the script as $0 and the rest as "$@", so backslashes and spaces
  // arrive untouched. With argv0 "/usr/bin/wine" and program {"tail", "x"}, bash runs tail but the
  // process shows "/usr/bin/wine" followed by "x"; the first word of program is what runs and does
  // not show.
  Disguised(const std::string& argv0, const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"bash", "-c", "exec -a \"$0\" \"$@\"", argv0};
    argv.insert(argv.end(), program.begin(), program.end());
    // exec replaces bash inside the same process, so this number stays right for the program that
    // follows.
    pid_ = spawn(argv).pid;
  }
  ~Disguised() {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    // Waits until the child has left the process list. Otherwise the next row could still find a
    // game that belongs to this one.
    fs::path proc = "/proc/" + std::to_string(pid_);
    eventually([&] { return !fs::exists(proc); });
  }
  // The argument list the process shows once bash has replaced itself.
  std::string cmdline() const {
    // The kernel gives the arguments with a NUL after each. Until bash has replaced itself, this
    // is bash's own command line.
    return testing::read_text("/proc/" + std::to_string(pid_) + "/cmdline");
  }

 private:
  long pid_ = 0;
};

// Checks with real processes what the table above checks with made-up argument lists, including
// that game_running reads the full argument list from the system. In the first row the kernel name
// is "sleep", so the Windows path in the first argument alone gives the game away.
TEST(GameRunning, AGameStartedByWineEitherWay) {
  if (game_running()) GTEST_SKIP() << "a process named like the game already runs here";
  const std::string wow = "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe";
  // tail follows /dev/null and takes its options after a first name, so the Windows path can
  // stand in the place a Wine loader gives it.
  struct Case {
    const char* what;
    std::string argv0;
    // The first word is the program that really runs; the words after it become the arguments the
    // process shows behind argv0.
    std::vector<std::string> program;
    bool game;
  } cases[] = {
      {"the game's process as Wine names it", wow, {"sleep", "300"}, true},
      {"a Wine loader whose first argument is the game",
       "/opt/wine-ge/bin/wine64-preloader",
       {"tail", wow, "-f", "/dev/null"},
       true},
      {"a Wine loader running another program",
       "/usr/bin/wine",
       {"tail", "C:\\windows\\system32\\winedevice.exe", "-f", "/dev/null"},
       false},
      {"not a loader, though its arguments name the game",
       "/usr/bin/lutris-wrapper",
       {"tail", wow, "-f", "/dev/null"},
       false},
  };
  for (const Case& c : cases) {
    Disguised child(c.argv0, c.program);
    // The NUL makes this match the whole first argument and not just its beginning. Waiting for it
    // matters most in the rows that expect false: judged too early, they would pass because bash
    // is not a loader, without having tested anything.
    ASSERT_TRUE(eventually([&] { return child.cmdline().starts_with(c.argv0 + '\0'); })) << c.what;
    // Asked once and not polled, since the process already shows its final arguments. Polling
    // would also hide a wrong first answer.
    EXPECT_EQ(game_running(), c.game) << c.what;
  }
  EXPECT_TRUE(eventually([] { return !game_running(); }));
}

// Fake desktop tools first in PATH: each writes its arguments, NUL-separated, to a file.
class FakeTools {
 public:
  // The script folder goes in front of the inherited PATH and does not replace it, because the
  // scripts themselves find mv through PATH. The two standard folders step in if PATH is not set.
  FakeTools()
      : path_("PATH", (dir_ / "bin").string() + ":" +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"open", "xdg-open", "osascript"}) {
      fs::path script = dir_ / "bin" / tool;
      // The script writes to a ".tmp" file and renames it when done. A rename within one folder
      // happens in one step, so once the final name exists its contents are complete, and args can
      // read it without a further wait.
      testing::write_text(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + (dir_ / tool).string() +
                                      ".tmp\"\nmv \"" + (dir_ / tool).string() + ".tmp\" \"" +
                                      (dir_ / tool).string() + "\"\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  // The arguments the tool was started with, once it has run.
  std::optional<std::vector<std::string>> args(const std::string& tool) {
    fs::path file = dir_ / tool;
    // No value means the tool was not started before the wait ran out. That keeps a missing start
    // apart from a start with the wrong arguments.
    if (!eventually([&] { return fs::exists(file); })) return std::nullopt;
    std::string data = testing::read_text(file);
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument is closed by a NUL, so the text is cut at the NULs and not between them:
    // "a\0\0" gives "a" and an empty argument, and no extra empty one appears at the end.
    for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(data.substr(start, end - start));
    return out;
  }
  bool ran(const std::string& tool) { return fs::exists(dir_ / tool); }

 private:
  // Must stay declared before path_, whose initial value is built from it. It also means PATH is
  // put back before the folder it names is removed.
  TempDir dir_;
  EnvOverride path_;
};

// The row full of shell syntax has to arrive unchanged, which it would not if the path passed
// through a shell. A path that begins with a hyphen gets "./" in front, so the opener reads
// "--help" as a folder and not as an option.
TEST(OpenFolder, StartsTheSystemsOpenerWithThePathAsOneArgument) {
  struct Case {
    bool mac;
    const char* tool;
    std::string folder;
    std::string expected;
  } cases[] = {
      {false, "xdg-open", "/games/World of Warcraft/_retail_/Interface/AddOns",
       "/games/World of Warcraft/_retail_/Interface/AddOns"},
      {false, "xdg-open", "/x/$(touch pwned); rm -rf ~ \"quoted\" 'single'",
       "/x/$(touch pwned); rm -rf ~ \"quoted\" 'single'"},
      {false, "xdg-open", "--help", "./--help"},
      {true, "open", "/Applications/World of Warcraft/_classic_/Interface/AddOns",
       "/Applications/World of Warcraft/_classic_/Interface/AddOns"},
      {true, "open", "-a Terminal", "./-a Terminal"},
  };
  for (const auto& c : cases) {
    // New for each row: the folder starts out empty, so a file written in an earlier row cannot be
    // taken for this row's result.
    FakeTools tools;
    PlatformOverride flags(false, c.mac);
    open_folder(c.folder);
    auto args = tools.args(c.tool);
    ASSERT_TRUE(args.has_value()) << c.tool;
    EXPECT_EQ(*args, std::vector<std::string>{c.expected});
  }
}

// A desktop of its own for one test: the XDG folders under `dir` (the home folder's, the
// system's, snapd's and flatpak's exported entries), the desktop named `desktop`, and a
// stand-in program for each of `tools`, first in PATH, that writes down its arguments.
struct FakeDesktop {
  // Inside the constructor, dir means the TempDir parameter, which hides the member of the same
  // name. The caller's TempDir must outlive this object, as only its path is kept. DISPLAY gets a
  // value even on a computer without a screen, so that an opener that looks for a graphical
  // session finds one.
  FakeDesktop(const TempDir& dir, const std::string& desktop, const std::vector<std::string>& tools)
      : dir(dir.path()),
        home("HOME", (dir / "home").string()),
        config_home("XDG_CONFIG_HOME", (dir / "home/.config").string()),
        data_home("XDG_DATA_HOME", (dir / "home/.local/share").string()),
        config_dirs("XDG_CONFIG_DIRS", (dir / "etc/xdg").string()),
        data_dirs("XDG_DATA_DIRS", (dir / "usr/share").string() + ":" +
                                       (dir / "var/lib/snapd/desktop").string() + ":" +
                                       (dir / "var/lib/flatpak/exports/share").string() + ":" +
                                       (dir / "home/.local/share/flatpak/exports/share").string()),
        current("XDG_CURRENT_DESKTOP", desktop),
        display("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0"),
        path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")) {
    // The recorded file is named after the tool and lies directly in the folder, while the script
    // lies in bin, so the two do not collide.
    for (const std::string& tool : tools) stand_in(dir / "bin" / tool, fs::path(tool).filename());
  }
  // A program at `program` that writes its arguments, NUL-separated, to the file `name`.
  void stand_in(const fs::path& program, const std::string& name) {
    // The record is written under a temporary name and then renamed, so a test that sees it can
    // read it whole. mv is called by its full path, which makes the script independent of the PATH
    // it is started with.
    const std::string given = (dir / name).string();
    testing::write_text(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + given +
                                     ".tmp\"\n/bin/mv \"" + given + ".tmp\" \"" + given + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  // The file is given relative to the desktop's folder. An absolute path would replace that folder
  // when the two are joined and reach the real system.
  void write(const std::string& file, const std::string& text) {
    testing::write_text(dir / file, text);
  }
  // The arguments the stand-in `name` was started with.
  std::optional<std::vector<std::string>> args(const std::string& name) {
    if (!eventually([&] { return fs::exists(dir / name); })) return std::nullopt;
    const std::string data = testing::read_text(dir / name);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(data.substr(start, end - start));
    return out;
  }
  fs::path dir;
  // These hold the overridden variables for as long as the desktop exists, so a test has to keep
  // the object in scope until its last call and check.
  EnvOverride home, config_home, data_home, config_dirs, data_dirs, current, display, path;
};

std::string mime_defaults(const std::string& app) {
  return "[Default Applications]\ntext/html=" + app + "\nx-scheme-handler/http=" + app +
         "\nx-scheme-handler/https=" + app + "\n";
}

// Entries as snapd, flatpak and a distribution's package write them.
const std::string SNAP_FIREFOX =
    "[Desktop Entry]\nVersion=1.0\nName=Firefox Web Browser\nExec=env "
    "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop "
    "/snap/bin/firefox %u\nTerminal=false\nType=Application\nMimeType=text/html;"
    "x-scheme-handler/http;x-scheme-handler/https;\nX-SnapInstanceName=firefox\n"
    "\n[Desktop Action new-window]\nExec=env BAMF_DESKTOP_FILE_HINT=x /snap/bin/firefox "
    "--new-window\n";
// Here the program is flatpak itself and the browser is just one of its arguments, so the sandbox
// shows in the Exec line as well as in the X-Flatpak key. The marks around %u are flatpak's own,
// for forwarding files into the sandbox.
const std::string FLATPAK_FIREFOX =
    "[Desktop Entry]\nName=Firefox\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
    "--command=firefox --file-forwarding org.mozilla.firefox @@u %u @@\nType=Application\n"
    "MimeType=text/html;x-scheme-handler/https;\nX-Flatpak=org.mozilla.firefox\n";
// The counterpart to the two above: its program lies outside the snap and flatpak folders and it
// carries neither sandbox's key, so nothing in it points to a sandbox.
const std::string DEB_FIREFOX =
    "[Desktop Entry]\nName=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n"
    "Type=Application\nMimeType=text/html;x-scheme-handler/https;\n";

// A secret address reaches the browser through a file of the player's own: the opener's and
// the browser's arguments, which every user of the computer can read, hold its path alone.
// Chromium, when it is there and an app window is asked for, gets the file as its app.
TEST(OpenSecret, TheBrowserGetsAPrivateFileThatLeadsToTheAddress) {
  // The quotes, the ampersand and the angle bracket make the page depend on correct escaping, and
  // "launch" serves below as the word that must not turn up in an argument.
  const std::string url = "http://127.0.0.1:4242/launch/" + std::string(64, 'e') + "?a=1&b='\"<x>";
  struct Case {
    bool chromium;  // installed
    bool app_window;
    const char* tool;
  } cases[] = {
      {false, false, "xdg-open"},
      {false, true, "xdg-open"},  // no browser that makes app windows: the default one
      {true, false, "xdg-open"},
      {true, true, "chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.app_window ? " app window" : ""));
    TempDir dir;
    FakeDesktop desktop(dir, "X-Generic", {});  // no browser the computer has plays a part
    PlatformOverride linux_desktop(false, false);
    fs::create_directories(dir / "bin");
    std::vector<std::string> tools = {"xdg-open"};
    if (c.chromium) tools.push_back("chromium");
    for (const std::string& tool : tools) {
      testing::write_text(dir / "bin" / tool, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" +
                                                  (dir / tool).string() + ".tmp\"\n/bin/mv \"" +
                                                  (dir / tool).string() + ".tmp\" \"" +
                                                  (dir / tool).string() + "\"\n");
      fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    }
    // Narrows PATH to the scripts alone, so that a Chromium installed on this computer is not
    // found in the rows that say there is none. This is why the scripts above name /bin/sh and
    // /bin/mv in full.
    EnvOverride path("PATH", (dir / "bin").string());
    open_secret_in_browser(url, c.app_window);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / c.tool); }));
    std::string data = testing::read_text(dir / c.tool);
    ASSERT_FALSE(data.empty());
    // Each argument ends in a NUL. With the last one removed, a NUL still in the text would mean a
    // second argument.
    data.pop_back();  // the last NUL
    ASSERT_EQ(data.find('\0'), std::string::npos) << "one argument";
    EXPECT_EQ(data.find("launch"), std::string::npos) << data;
    fs::path file = data;
    if (std::string(c.tool) == "chromium") {
      ASSERT_EQ(data.rfind("--app=file://", 0), 0u) << data;
      file = data.substr(13);
    }
    EXPECT_EQ(file.parent_path(), handoff_dir());
    EXPECT_EQ(handoff_dir(), data_dir() / "open");
    // Exactly 0600 for the file, and 0700 for its folder below: other users can neither read the
    // page nor list the folder.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(handoff_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The page is compared whole with what handoff_page gives for the address, so the file leads
    // to the full address although the argument does not contain it.
    EXPECT_EQ(testing::read_text(file), handoff_page(url));
    // Once the address is used the file goes; a second word about it is no error.
    forget_handoff(url);
    EXPECT_FALSE(fs::exists(file));
    forget_handoff(url);
  }
}

// A snap or flatpak browser may not read hidden files of the home folder, so it cannot open a
// hand-off file: when the desktop's browser is one, the opener is given the address itself
// (it works once, for minutes, for this user's programs alone) and the log says so without
// it; every other browser still gets only the file. The browser is found as the desktop
// finds it: the MIME lists in their order, the first installed default, the older lists.
TEST(OpenSecret, ASandboxedDefaultBrowserIsGivenTheAddressAndAnyOtherTheFile) {
  const std::string url = "http://127.0.0.1:4242/launch/" + std::string(64, 'f');
  const std::string snap = "var/lib/snapd/desktop/applications/firefox_firefox.desktop";
  const std::string flatpak =
      "home/.local/share/flatpak/exports/share/applications/org.mozilla.firefox.desktop";
  const std::string deb = "usr/share/applications/firefox-esr.desktop";
  struct File {
    // The path is relative to the test's folder. In the text, a quote followed by @ marks a place
    // where that folder's full path is filled in later.
    std::string path, text;
  };
  // The rows fall into two groups. The first ones show the ways a sandboxed browser is recognised:
  // by its entry's folder, its Exec line, or a script that its Exec line names. The others fix the
  // order in which defaults are looked up, with both browsers installed in most of them, so a
  // wrong order changes the answer.
  struct Case {
    const char* name;
    std::vector<File> files;
    bool address;  // the opener gets the address (else the hand-off file)
  } cases[] = {
      {"snap Firefox, the default",
       {{snap, SNAP_FIREFOX},
        {"home/.config/mimeapps.list", mime_defaults("firefox_firefox.desktop")}},
       true},
      {"flatpak Firefox of the user's, the default",
       {{flatpak, FLATPAK_FIREFOX},
        {"home/.config/mimeapps.list", mime_defaults("org.mozilla.firefox.desktop")}},
       true},
      {"an entry elsewhere that runs /snap/bin",
       {{"usr/share/applications/chromium.desktop",
         "[Desktop Entry]\nExec=env BAMF_DESKTOP_FILE_HINT=/x.desktop /snap/bin/chromium %U\n"},
        {"etc/xdg/mimeapps.list", mime_defaults("chromium.desktop")}},
       true},
      {"an entry elsewhere that runs flatpak run",
       {{"usr/share/applications/chromium.desktop",
         "[Desktop Entry]\nExec=flatpak run org.chromium.Chromium %U\n"},
        {"etc/xdg/mimeapps.list", mime_defaults("chromium.desktop")}},
       true},
      {"an entry whose program is a script that runs the snap",
       {{"usr/share/applications/firefox.desktop",
         "[Desktop Entry]\nExec=\"@/usr/bin/firefox\" %u\n"},
        {"usr/bin/firefox", "#!/bin/sh\nexec /snap/bin/firefox \"$@\"\n"},
        {"etc/xdg/mimeapps.list", mime_defaults("firefox.desktop")}},
       true},
      {"the desktop's own list comes before the plain one",
       {{snap, SNAP_FIREFOX},
        {deb, DEB_FIREFOX},
        {"home/.config/mimeapps.list", mime_defaults("firefox-esr.desktop")},
        {"home/.config/gnome-mimeapps.list", mime_defaults("firefox_firefox.desktop")}},
       true},
      {"no list names one: the applications that open web pages",
       {{snap, SNAP_FIREFOX},
        {"var/lib/snapd/desktop/applications/mimeinfo.cache",
         "[MIME Cache]\ntext/html=firefox_firefox.desktop;\n"}},
       true},
      {"only https is named",
       {{snap, SNAP_FIREFOX},
        {"home/.config/mimeapps.list",
         "[Default Applications]\nx-scheme-handler/https=firefox_firefox.desktop\n"}},
       true},
      {"Debian's Firefox, the default",
       {{snap, SNAP_FIREFOX},
        {deb, DEB_FIREFOX},
        {"home/.config/mimeapps.list", mime_defaults("firefox-esr.desktop")}},
       false},
      {"the first default named is not installed, the next is Debian's",
       {{deb, DEB_FIREFOX},
        {"home/.config/mimeapps.list",
         "[Default Applications]\ntext/html=firefox_firefox.desktop;firefox-esr.desktop;\n"}},
       false},
      {"the player's list comes before the system's",
       {{snap, SNAP_FIREFOX},
        {deb, DEB_FIREFOX},
        {"home/.config/mimeapps.list", mime_defaults("firefox-esr.desktop")},
        {"etc/xdg/mimeapps.list", mime_defaults("firefox_firefox.desktop")}},
       false},
      {"a snap that is not the default",
       {{snap, SNAP_FIREFOX},
        {deb, DEB_FIREFOX},
        {"usr/share/applications/defaults.list", mime_defaults("firefox-esr.desktop")}},
       false},
      {"no browser known", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The variable is a list separated by colons. The name GNOME, in lower case, leads to
    // gnome-mimeapps.list, which one row relies on to outrank the plain mimeapps.list in the same
    // folder.
    FakeDesktop desktop(dir, "ubuntu:GNOME", {"xdg-open"});
    PlatformOverride linux_desktop(false, false);
    fs::create_directories(data_dir());  // the app's, where the log is
    // Taken by value because the text is changed below; the table itself stays as written.
    for (File file : c.files) {
      const std::string at = "\"@";
      // The table is built before the temporary folder exists, so its path is put in here:
      // "@/usr/bin/firefox" in quotes becomes that folder's usr/bin/firefox, still in quotes.
      // Without this the entry would name the computer's own Firefox.
      if (auto i = file.text.find(at); i != std::string::npos)
        file.text.replace(i, at.size(), "\"" + dir.path().string());
      desktop.write(file.path, file.text);
    }
    // One row writes this script; the others have no such file. It gets the execute right that a
    // program named in an Exec line needs.
    if (fs::exists(dir / "usr/bin/firefox"))
      fs::permissions(dir / "usr/bin/firefox", fs::perms::owner_all);
    open_secret_in_browser(url);
    auto args = desktop.args("xdg-open");
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 1u);
    const std::string log = testing::read_text(log_path());
    // "/launch/" stands directly before the secret part of the address, so its absence shows that
    // the log did not take the address in, whichever way it was handed on.
    EXPECT_EQ(log.find("/launch/"), std::string::npos) << log;
    if (c.address) {
      EXPECT_EQ(args->front(), url);
      // When the opener has the address itself, no page holding the same address may be left on
      // disk. The folder need not exist in that case.
      EXPECT_TRUE(!fs::exists(handoff_dir()) || fs::is_empty(handoff_dir()));
      EXPECT_NE(log.find("is given the address"), std::string::npos) << log;
    } else {
      EXPECT_EQ(fs::path(args->front()).parent_path(), handoff_dir()) << args->front();
      // Reads the address back out of the page, so this checks where the file leads and not merely
      // that one was made.
      EXPECT_EQ(testing::handed_over(args->front()), url);
      EXPECT_NE(log.find("is given a hand-off file"), std::string::npos) << log;
      forget_handoff(url);
    }
  }
}

// The desktop's real opener (xdg-utils' xdg-open, which starts the default entry's Exec)
// ends in the browser: a snap browser is started with the address, Debian's with the file.
// Chromium for an app window, when it is a snap (a link to snapd's launcher), is given the
// address as its app.
TEST(OpenSecret, TheDesktopsOpenerStartsTheBrowserWithWhatItCanRead) {
  if (!fs::exists("/usr/bin/xdg-open") || !fs::exists("/usr/bin/file"))
    GTEST_SKIP() << "xdg-utils and file are needed (scripts/setup installs them)";
  const std::string url = "http://127.0.0.1:4242/start/" + std::string(64, 'a') + "?state=1";
  for (bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "snap" : "Debian's");
    TempDir dir;
    FakeDesktop desktop(dir, "X-Generic", {});
    PlatformOverride linux_desktop(false, false);
    const fs::path program =
        dir / (sandboxed ? "snap/bin/firefox" : "usr/lib/firefox-esr/firefox-esr");
    // Both kinds of browser record under the one name "browser", so the checks further down need
    // not know which program was started.
    desktop.stand_in(program, "browser");
    const std::string entry = sandboxed
                                  ? "var/lib/snapd/desktop/applications/firefox_firefox.desktop"
                                  : "usr/share/applications/firefox-esr.desktop";
    // The two entries differ in their folder, their program's path and the snap key. The program
    // lies under the temporary folder and not in the real /snap/bin, so here the entry's place and
    // its key are what mark it as a snap.
    desktop.write(entry, "[Desktop Entry]\nName=Firefox\nExec=env BAMF_DESKTOP_FILE_HINT=" +
                             (dir / entry).string() + " " + program.string() +
                             " %u\nType=Application\nMimeType=text/html;x-scheme-handler/http;\n" +
                             (sandboxed ? "X-SnapInstanceName=firefox\n" : ""));
    desktop.write("home/.config/mimeapps.list", mime_defaults(fs::path(entry).filename()));
    open_secret_in_browser(url);
    auto args = desktop.args("browser");
    ASSERT_TRUE(args.has_value()) << "the browser was not started";
    ASSERT_EQ(args->size(), 1u);
    // What the browser received has passed through both the choice made by the app and the real
    // opener's handling of %u, so an address or path altered on the way would show here.
    if (sandboxed) {
      EXPECT_EQ(args->front(), url);
    } else {
      EXPECT_EQ(fs::path(args->front()).parent_path(), handoff_dir()) << args->front();
      EXPECT_EQ(testing::handed_over(args->front()), url);
    }
  }
  for (bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "snap Chromium" : "Debian's Chromium");
    TempDir dir;
    FakeDesktop desktop(dir, "X-Generic", {"xdg-open"});
    PlatformOverride linux_desktop(false, false);
    if (sandboxed) {
      desktop.stand_in(dir / "usr/bin/snap", "chromium");
      fs::create_symlink(dir / "usr/bin/snap", dir / "bin/chromium");
    } else {
      desktop.stand_in(dir / "bin/chromium", "chromium");
    }
    open_secret_in_browser(url, true);
    auto args = desktop.args("chromium");
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ(args->size(), 1u);
    if (sandboxed) {
      EXPECT_EQ(args->front(), "--app=" + url);
    } else {
      ASSERT_EQ(args->front().rfind("--app=file://", 0), 0u) << args->front();
      EXPECT_EQ(testing::handed_over(args->front().substr(6)), url);
    }
    // Checked after the browser's arguments have arrived: the app window takes the place of the
    // default opener, and starting both would open the address twice.
    EXPECT_FALSE(fs::exists(dir / "xdg-open"));
  }
}

// What a desktop entry or a program says of its sandbox.
TEST(OpenSecret, EntriesAndProgramsTellTheirSandbox) {
  // Quotes may surround a whole word or stand inside one: --x="a b" comes out as the single word
  // "--x=a b". The %u is left as a word, as filling it in is not this function's job.
  EXPECT_EQ(exec_words(R"(env A=1 "/opt/my browser/run" --x="a b" %u)"),
            (std::vector<std::string>{"env", "A=1", "/opt/my browser/run", "--x=a b", "%u"}));
  EXPECT_EQ(exec_words(R"("a\"b" "" c)"), (std::vector<std::string>{"a\"b", "", "c"}));
  // The key counts in the named group alone, so the Exec of the earlier group is passed over, and
  // blanks around the key and its value are dropped.
  EXPECT_EQ(ini_value("[Other]\nExec=no\n[Desktop Entry]\n Exec = yes \n", "Desktop Entry", "Exec"),
            "yes");
  // A key that is not there gives no value, which a caller can tell from a key with an empty
  // value.
  EXPECT_EQ(ini_value("[Desktop Entry]\nName=x\n", "Desktop Entry", "Exec"), std::nullopt);
  struct Case {
    const char* file;
    const char* text;
    // Either the entry's own folder or its contents can tell. In the first two rows the program is
    // an ordinary one and the folder decides. In the last row the snap path belongs to another
    // group, an extra action, and does not count.
    std::optional<std::string> sandbox;
  } cases[] = {
      {"/var/lib/snapd/desktop/applications/x.desktop", "[Desktop Entry]\nExec=/usr/bin/x\n",
       "snap"},
      {"/var/lib/flatpak/exports/share/applications/x.desktop",
       "[Desktop Entry]\nExec=/usr/bin/x\n", "flatpak"},
      {"/usr/share/applications/x.desktop", "[Desktop Entry]\nExec=/usr/bin/snap run x %u\n",
       "snap"},
      {"/usr/share/applications/x.desktop", "[Desktop Entry]\nExec=/snap/bin/x %u\n", "snap"},
      {"/usr/share/applications/x.desktop", "[Desktop Entry]\nExec=x\nX-Flatpak=org.x\n",
       "flatpak"},
      {"/usr/share/applications/x.desktop",
       "[Desktop Entry]\nExec=/var/lib/flatpak/exports/bin/org.x %u\n", "flatpak"},
      {"/usr/share/applications/x.desktop", "[Desktop Entry]\nExec=/usr/bin/sh -c x\n",
       std::nullopt},
      {"/usr/share/applications/x.desktop", "[Desktop Entry]\nName=x\n", std::nullopt},
      {"/usr/share/applications/x.desktop", "[Desktop Action a]\nExec=/snap/bin/x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_sandbox(c.file, c.text), c.sandbox) << c.text;
}

TEST(OpenSecret, TheHandOffPageLeadsOnAndEscapesTheAddress) {
  // The address stands in the page twice, in the immediate refresh and in the link that remains if
  // the refresh does not happen, and both places need the escaping. Ampersands must not be escaped
  // after the other characters, or "&lt;" would turn into "&amp;lt;" and lead to a different
  // address.
  EXPECT_EQ(handoff_page("http://127.0.0.1:1/a?x=1&y=\"2\"<b>'"),
            "<!doctype html><html lang=en><meta charset=utf-8><title>Trailvex</title>"
            "<meta name=referrer content=no-referrer>"
            "<meta http-equiv=refresh content=\"0;url=http://127.0.0.1:1/a?x=1&amp;y=&quot;2&quot;"
            "&lt;b&gt;&#39;\"><p><a href=\"http://127.0.0.1:1/a?x=1&amp;y=&quot;2&quot;&lt;b&gt;"
            "&#39;\">Open Trailvex</a></p></html>");
}

// Files whose address was never used go: at the next start all of them, at each new hand-off
// those older than HANDOFF_WITHIN; nothing else in the folder is touched.
TEST(OpenSecret, UnusedHandOffFilesAreClearedAtTheNextStartOrWhenOld) {
  TempDir dir;
  EnvOverride home("HOME", (dir / "home").string());
  fs::path fresh = write_handoff("http://127.0.0.1:1/launch/fresh");
  fs::path old = write_handoff("http://127.0.0.1:1/launch/old");
  testing::write_text(handoff_dir() / "notes.txt", "mine");
  // Setting the file's time back stands in for waiting. The 600 seconds must stay above
  // HANDOFF_WITHIN; if that limit were raised past them, this file would survive the next write
  // and the test would fail.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::seconds(600));
  // Writing a hand-off is itself what clears the old ones, so this call has two effects: it
  // creates the third file and removes the second, while the first is recent enough to stay.
  fs::path third = write_handoff("http://127.0.0.1:1/launch/third");
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(third));
  // Unlike the clearing done by a write, this one does not look at age: files made a moment ago go
  // as well.
  clear_handoffs();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_TRUE(fs::exists(handoff_dir() / "notes.txt"));
  forget_handoff("http://127.0.0.1:1/launch/fresh");  // already gone: nothing to do
}

TEST(MacNotify, RunsOsascriptWithTheScriptAsOneArgument) {
  FakeTools tools;
  PlatformOverride mac(false, true);
  // Quotes, a backslash and a command substitution: characters that mean something to AppleScript
  // or to a shell, and that would change on the way if a shell were involved.
  std::string text = "Tolvane Coach: \"installed\" $(reboot); \\ done";
  mac_notify("Trailvex", text);
  auto args = tools.args("osascript");
  ASSERT_TRUE(args.has_value());
  // The expected script comes from notification_script itself, so this checks just the way it is
  // passed on. Its wording is checked by the tests that follow.
  EXPECT_EQ(*args, (std::vector<std::string>{"-e", notification_script("Trailvex", text)}));
}

// ---- Notification script text ----

// Reads an AppleScript string literal at `pos` as AppleScript would: \" \\ \n \r \t are
// escapes, the first other quote ends it. Returns the text and moves `pos` past the literal.
std::optional<std::string> read_literal(const std::string& script, size_t& pos) {
  // On either failure, no opening quote here or no closing quote at the end, pos stays where it
  // was, so a caller can still report the place.
  if (pos >= script.size() || script[pos] != '"') return std::nullopt;
  std::string text;
  for (size_t i = pos + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') {
      pos = i + 1;
      return text;
    }
    // A backslash that is the very last character has nothing to escape and is added as it stands.
    // The loop then ends without a closing quote, so the literal counts as unfinished.
    if (c == '\\' && i + 1 < script.size()) {
      char e = script[++i];
      // A character other than n, r and t stands for itself after a backslash, which covers the
      // escaped quote and the escaped backslash.
      text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      continue;
    }
    text += c;
  }
  return std::nullopt;
}

// Newline, carriage return and tab become escapes; other control characters become one space each,
// so the bell followed by a space gives two spaces. Each malformed byte becomes one replacement
// character. A line separator of two or three bytes is one character and so gives a single space.
// Accented letters, Cyrillic and emoji pass through unchanged.
TEST(NotificationScript, ExactTexts) {
  struct Case {
    std::string title, text, script;
  } cases[] = {
      {"Trailvex", "Tolvane Coach updated.",
       R"(display notification "Tolvane Coach updated." with title "Trailvex")"},
      {"Trailvex", "say \"hi\" \\ back",
       R"(display notification "say \"hi\" \\ back" with title "Trailvex")"},
      {"Trailvex", "line one\nline two\r\ttab",
       R"(display notification "line one\nline two\r\ttab" with title "Trailvex")"},
      {"Trailvex", std::string("bell\x07 nul") + '\0' + "esc\x1b del\x7f",
       R"(display notification "bell  nul esc  del " with title "Trailvex")"},
      {"Trailvex", "Zoë’s Ürgüç 😀 Велкарн",
       R"(display notification "Zoë’s Ürgüç 😀 Велкарн" with title "Trailvex")"},
      {"Trailvex", "bad \xff\xfe utf8 \xc3",
       "display notification \"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD\" with title "
       "\"Trailvex\""},
      {"Trailvex", "split\xE2\x80\xA8here\xC2\x85",
       R"(display notification "split here " with title "Trailvex")"},
      {"T\"itle", "", R"(display notification "" with title "T\"itle")"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_script(c.title, c.text), c.script) << c.text;
}

// Takes the finished script apart with read_literal and does not compare it with a fixed text. The
// script must be exactly the command, one literal, " with title " and a second literal; a text
// that managed to close its literal would leave something that does not fit this form.
TEST(NotificationScript, NoTextEndsTheLiteralOrAddsCommands) {
  const std::string attempts[] = {
      R"(" & (do shell script "touch /tmp/pwned") & ")",
      R"(\" & (do shell script "id") & \")",
      "\\",
      "\\\\\"",
      "text\" with title \"evil\"\ndo shell script \"id",
      "\"\xE2\x80\xA8"
      "do shell script \"id\"\xE2\x80\xA8\"",
      "\xC0\xA2 overlong quote \xE0\x80\xA2",  // overlong forms of '"'
      "« data utxt0022 » \xC2\xAB",
  };
  for (const std::string& text : attempts) {
    std::string script = notification_script("Trailvex", text);
    // Line breaks must appear as escapes, because a real one would end the statement and start
    // another.
    EXPECT_EQ(script.find('\n'), std::string::npos) << "one line: " << text;
    const std::string head = "display notification ";
    ASSERT_TRUE(script.starts_with(head)) << script;
    size_t pos = head.size();
    auto read_text = read_literal(script, pos);
    ASSERT_TRUE(read_text.has_value()) << script;
    const std::string middle = " with title ";
    ASSERT_EQ(script.compare(pos, middle.size(), middle), 0)
        << "the literal ended early: " << script;
    pos += middle.size();
    auto read_title = read_literal(script, pos);
    ASSERT_TRUE(read_title.has_value()) << script;
    // The second literal has to end where the script ends, so nothing can follow it as a further
    // command.
    EXPECT_EQ(pos, script.size()) << "text after the title: " << script;
    EXPECT_EQ(*read_title, "Trailvex");
    // Everything the player wrote arrives; only line separators and malformed bytes differ.
    if (text.find('\xE2') == std::string::npos && text.find('\xC0') == std::string::npos) {
      EXPECT_EQ(*read_text, text);
    }
  }
}

// ---- Launch arguments and the start-at-login entries ----

TEST(LaunchArgs, PackagedAndDeveloperCopy) {
  // The expected values are computed and not written out, since both depend on where this build
  // lies.
  std::string exe = executable_path().string();
  std::string script = (source_dir() / "desktop" / "trailvex").string();
  // The script is used in one combination alone, a developer copy outside Windows. In the others
  // the executable is started directly, with or without a stamp.
  struct Case {
    bool windows, mac, packaged;
    std::vector<std::string> args;
  } cases[] = {
      {true, false, true, {exe, "--background"}},
      {false, true, true, {exe, "--background"}},
      {false, false, true, {exe, "--background"}},
      {true, false, false, {exe, "--background"}},
      {false, true, false, {"/bin/bash", script, "--background"}},
      {false, false, false, {"/bin/bash", script, "--background"}},
  };
  for (const auto& c : cases) {
    PlatformOverride flags(c.windows, c.mac);
    StampOverride stamp(c.packaged ? std::optional(kStamp) : std::nullopt);
    EXPECT_EQ(launch_args(), c.args) << c.windows << c.mac << c.packaged;
  }
  // The start-at-login entry of a developer copy names this script, so moving or renaming it would
  // break such an entry without any error until the next login.
  EXPECT_TRUE(fs::exists(script)) << "the developer copy's launch script";
}

// The Windows setup writes the same text for the build it installs (scripts/make-windows-setup),
// so the entry reads the same whether the setup or the app's own update put the build there.
TEST(DisplayVersion, PublicationTimeThenBuild) {
  // The seconds are cut and not rounded: 23:59:59 gives 2359 and stays on the same day.
  const struct {
    BuildStamp stamp;
    std::string text;
  } cases[] = {
      {{"0a1b2c3d", "2026-12-01T09:30:00Z"}, "2026.12.01.0930 (0a1b2c3d)"},
      {{"ffffffff", "2027-01-31T23:59:59Z"}, "2027.01.31.2359 (ffffffff)"},
      {{"00000000", "2026-06-05T00:00:00Z"}, "2026.06.05.0000 (00000000)"},
      // Not a stamp of the usual form: shown as it stands, never cut.
      {{"0a1b2c3d", "2026-12-01"}, "2026-12-01 (0a1b2c3d)"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_version(c.stamp), c.text) << c.stamp.published;
}

// Windows keeps this command as a single string and splits it again at spaces, so "C:\Program
// Files\..." has to be quoted to remain one argument. Arguments that begin with two hyphens stay
// bare; the others are quoted even when they hold no space.
TEST(RunCommandLine, QuotesAllButOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{R"(C:\Program Files\Trailvex\Trailvex.exe)", "--background"},
       R"("C:\Program Files\Trailvex\Trailvex.exe" --background)"},
      {{R"(C:\Users\Zoë O'Neil\AppData\Local\Trailvex\Trailvex.exe)", "--background"},
       R"("C:\Users\Zoë O'Neil\AppData\Local\Trailvex\Trailvex.exe" --background)"},
      {{R"(C:\Dev\runnerw.exe)", R"(C:\src\trail vex\desktop\trailvex)", "--background"},
       R"("C:\Dev\runnerw.exe" "C:\src\trail vex\desktop\trailvex" --background)"},
      {{"-x", "--"}, R"("-x" --)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run_command_line(c.args), c.line);

  PlatformOverride windows(true, false);
  StampOverride stamp(kStamp);
  // Joins the two functions as the real entry does, to show that a packaged Windows build gives
  // one quoted path and the option.
  EXPECT_EQ(run_command_line(launch_args()), "\"" + executable_path().string() + "\" --background");
}

TEST(LaunchAgent, PropertyListText) {
  // An existing entry is found again by these names. Changing one would leave the entries already
  // on players' computers behind, where the app could no longer switch them off.
  EXPECT_EQ(APP_ID, "app.trailvex.companion");
  EXPECT_EQ(RUN_KEY, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(RUN_NAME, "TolvaneCoachCompanion");
  // Between them the two odd arguments hold the five characters that XML reserves, and each must
  // come out as its entity.
  std::string text =
      launch_agent_plist({"/Applications/Trail & Vex <beta>.app/Contents/MacOS/Trailvex",
                          "\"q\" 'a'", "--background"});
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>app.trailvex.companion</string>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/Trail &amp; Vex "
            "&lt;beta&gt;.app/Contents/MacOS/Trailvex</string>\n"
            "\t\t<string>&quot;q&quot; &apos;a&apos;</string>\n"
            "\t\t<string>--background</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

// Complements the exact text above by letting an independent parser read it: what counts in the
// end is that the arguments come back unchanged. The "]]>" and the accented letter are cases that
// a check by eye could get wrong.
TEST(LaunchAgent, AnXmlReaderGetsTheArgumentsBack) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  std::vector<std::string> args = {"/Apps/A&B <x> \"y\" 'z' ]]> é.app/Contents/MacOS/T",
                                   "--background"};
  testing::write_text(dir / "agent.plist", launch_agent_plist(args));
  // The path is handed over as an argument of the script and not written into its text, so it
  // needs no quoting. Waiting for the end makes the output complete before it is parsed.
  std::string out =
      spawn({"/usr/bin/python3", "-c",
             "import json, plistlib, sys\n"
             "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
             "print(json.dumps([list(d), d['Label'], d['ProcessType'], d['ProgramArguments'],"
             " d['RunAtLoad']]))",
             (dir / "agent.plist").string()},
            {.wait = true})
          .out;
  auto parsed = parse_json(out);
  ASSERT_TRUE(parsed.has_value()) << out;
  // The first element lists the keys in the order they have in the file, so this also catches an
  // extra key.
  EXPECT_EQ((*parsed)[0], ordered_json({"Label", "ProcessType", "ProgramArguments", "RunAtLoad"}));
  EXPECT_EQ((*parsed)[1], APP_ID);
  EXPECT_EQ((*parsed)[2], "Interactive");
  EXPECT_EQ((*parsed)[3], ordered_json(args));
  EXPECT_EQ((*parsed)[4], true);
}

TEST(StartAtLogin, MacLaunchAgentOnOffAndOffAgain) {
  TempDir home;
  // The agent's path is built from HOME, so this override is what keeps the test away from the
  // real user's login entries.
  EnvOverride h("HOME", home.path().string());
  PlatformOverride mac(false, true);
  StampOverride stamp(kStamp);
  fs::path agent = home / "Library/LaunchAgents/app.trailvex.companion.plist";
  EXPECT_EQ(launch_agent(), agent);
  EXPECT_FALSE(starts_at_login());

  set_start_at_login(true);
  EXPECT_TRUE(starts_at_login());
  EXPECT_EQ(testing::read_text(agent), launch_agent_plist(launch_args()));

  // Longer than nothing and unlike a real entry on purpose: a writer that overwrote the file in
  // place without cutting it could leave part of this text behind the new one.
  testing::write_text(agent, "an older, longer entry that names another place entirely......");
  EXPECT_TRUE(starts_at_login()) << "an entry is on whatever it holds";
  set_start_at_login(true);
  EXPECT_EQ(testing::read_text(agent), launch_agent_plist(launch_args())) << "replaced whole";

  set_start_at_login(false);
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(starts_at_login());
  // Switching off what is already off has to succeed quietly, because a missing entry is already
  // the wanted state.
  EXPECT_NO_THROW(set_start_at_login(false));
  EXPECT_FALSE(starts_at_login());
  // An empty folder shows two things: the entry is gone, and the writes above left nothing of
  // their own beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(agent.parent_path()), fs::directory_iterator()), 0)
      << "no temporary file left behind";
}

TEST(StartAtLogin, MacWriteFailureReachesTheCaller) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  PlatformOverride mac(false, true);
  // A plain file with the folder's name makes it impossible to create the folder, even for a user
  // with full rights, which removing write permission would not ensure.
  testing::write_text(home / "Library/LaunchAgents", "a file where the folder belongs");
  EXPECT_THROW(set_start_at_login(true), fs::filesystem_error);
  EXPECT_FALSE(starts_at_login());
}

// Two layers of escaping lie on top of each other: the quoting of the Exec line, then the escaping
// of any value in the file. One backslash becomes two in the first and four in the second, and "$"
// becomes "\$" and then "\\$". A percent sign is doubled whether or not the argument is quoted, as
// a single one would begin a field code such as %u.
TEST(DesktopExec, QuotesWhatTheFormatReserves) {
  struct Case {
    std::vector<std::string> args;
    std::string exec;
  } cases[] = {
      {{"/usr/bin/trailvex", "--background"}, "/usr/bin/trailvex --background"},
      {{"/opt/Trail Vex/trailvex", "--background"}, "\"/opt/Trail Vex/trailvex\" --background"},
      {{"/bin/bash", "/home/zo\xC3\xAB/src/desktop/trailvex", "--background"},
       "/bin/bash /home/zo\xC3\xAB/src/desktop/trailvex --background"},
      {{"/a/$HOME `id` \"q\" back\\slash"},
       "\"/a/\\\\$HOME \\\\`id\\\\` \\\\\"q\\\\\" back\\\\\\\\slash\""},
      {{"/a/100%", "50% off"}, "/a/100%% \"50%% off\""},
      {{"/a/it's", "a;b", "x|y", "<in>", "~", "#1", "(p)", "*?", "&"},
       "\"/a/it's\" \"a;b\" \"x|y\" \"<in>\" \"~\" \"#1\" \"(p)\" \"*?\" \"&\""},
      {{"/a/line\nbreak", "tab\there", "cr\r"}, "\"/a/line\\nbreak\" \"tab\\there\" cr\\r"},
      {{"/a/=,:+@!^[]{}"}, "/a/=,:+@!^[]{}"},
      {{"/a", ""}, "/a \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec(c.args), c.exec) << c.exec;
}

TEST(DesktopExec, TheDesktopsLauncherGetsTheArgumentsBack) {
  if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is missing";
  TempDir dir;
  // A program in a folder whose name needs every kind of quoting; it writes its arguments,
  // NUL-separated, to a file. (GLib looks for the program before it undoes "%%", so a "%" can
  // stand only in the arguments.)
  fs::path folder = dir / "Trail Vex $HOME `id` \"q\" 'a' back\\slash ~;&|";
  fs::path program = folder / "trailvex";
  fs::path out = dir / "args";
  testing::write_text(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + out.string() +
                                   ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() +
                                   "\"\n");
  fs::permissions(program, fs::perms::owner_all);
  // The first element is the program and the rest are its arguments, which cover the characters
  // that either layer of escaping has to handle.
  std::vector<std::string> args = {program.string(),
                                   "--background",
                                   "two words",
                                   "$PATH",
                                   "50%",
                                   "tab\there",
                                   "line\nbreak",
                                   "'",
                                   "\"",
                                   "\\",
                                   ""};
  fs::path entry = dir / "app.trailvex.companion.desktop";
  testing::write_text(entry, autostart_desktop_entry(args));
  // The end of gio does not mean that the program it launched has finished, so the result is
  // polled for next.
  spawn({"gio", "launch", entry.string()}, {.wait = true});
  ASSERT_TRUE(eventually([&] { return fs::exists(out); })) << testing::read_text(entry);
  std::string data = testing::read_text(out);
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    got.push_back(data.substr(start, end - start));
  // The comparison begins at the second element, since "$@" in the script leaves out the program's
  // own name.
  EXPECT_EQ(got, std::vector<std::string>(args.begin() + 1, args.end()));
}

// Two things make an entry count as off: the exact value "true" for Hidden in the main group, or
// having no main group at all. Without the key the entry is on. Blanks and a carriage return
// around the value do not matter, but its letter case does.
TEST(DesktopEntry, EnabledUnlessHidden) {
  const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/trailvex\n";
  struct Case {
    std::string text;
    bool enabled;
  } cases[] = {
      {autostart_desktop_entry({"/usr/bin/trailvex", "--background"}), true},
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true \r\n", false},
      {head + "Hidden=false\n", true},
      {head + "Hidden=True\n", true},  // the format's booleans are lower case
      {head + "# Hidden=true\n", true},
      {head + "[Desktop Action quit]\nHidden=true\n", true},  // another group's key
      {"[Desktop Action x]\nHidden=false\n", false},          // no [Desktop Entry] group
      {"", false},
      {"garbage\x01\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_enabled(c.text), c.enabled) << c.text;
}

TEST(StartAtLogin, AutostartEntryOnOffAndOffAgain) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  // Overridden so that the setting of whoever runs the tests cannot move the entry out of the
  // temporary home folder.
  EnvOverride xdg("XDG_CONFIG_HOME", "");
  PlatformOverride other(false, false);
  StampOverride stamp(kStamp);
  fs::path entry = home / ".config/autostart/app.trailvex.companion.desktop";
  EXPECT_EQ(autostart_entry(), entry);
  EXPECT_FALSE(starts_at_login());

  set_start_at_login(true);
  EXPECT_TRUE(starts_at_login());
  EXPECT_EQ(testing::read_text(entry), autostart_desktop_entry(launch_args()));
  // The newlines on both sides make sure that the command is a complete line of its own, with
  // nothing before or after it.
  EXPECT_NE(testing::read_text(entry).find("\nExec=" + desktop_exec(launch_args()) + "\n"),
            std::string::npos);
  EXPECT_EQ(launch_args().back(), "--background");

  // The desktop's own settings switch an entry off by hiding it; the switch turns it on again.
  testing::write_text(entry, testing::read_text(entry) + "Hidden=true\n");
  // On Linux the file's mere presence is not enough, unlike the macOS agent: its contents are
  // read, and a hidden entry counts as off.
  EXPECT_FALSE(starts_at_login());
  set_start_at_login(true);
  EXPECT_TRUE(starts_at_login());
  EXPECT_EQ(testing::read_text(entry), autostart_desktop_entry(launch_args())) << "replaced whole";

  set_start_at_login(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(starts_at_login());
  EXPECT_NO_THROW(set_start_at_login(false));
  EXPECT_FALSE(starts_at_login());
  EXPECT_TRUE(fs::is_empty(entry.parent_path())) << "no temporary file left behind";
  EXPECT_FALSE(fs::exists(launch_agent())) << "no macOS entry here";
}

TEST(StartAtLogin, AutostartFolderFollowsXdgConfigHome) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  PlatformOverride other(false, false);
  {
    // Lives for this block alone. The entry written here stays on disk after the variable is put
    // back, which the last check of the test makes use of.
    EnvOverride xdg("XDG_CONFIG_HOME", (home / "cfg").string());
    EXPECT_EQ(autostart_entry(), home / "cfg/autostart/app.trailvex.companion.desktop");
    set_start_at_login(true);
    EXPECT_TRUE(fs::exists(home / "cfg/autostart/app.trailvex.companion.desktop"));
    EXPECT_TRUE(starts_at_login());
  }
  EnvOverride xdg("XDG_CONFIG_HOME", "relative/cfg");  // only an absolute path counts
  EXPECT_EQ(autostart_entry(), home / ".config/autostart/app.trailvex.companion.desktop");
  // The entry under cfg still exists and is switched on, but the folder now in force is a
  // different one, so it must not be found.
  EXPECT_FALSE(starts_at_login());
}

TEST(StartAtLogin, AutostartWriteFailureReachesTheCaller) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  EnvOverride xdg("XDG_CONFIG_HOME", "");
  PlatformOverride other(false, false);
  testing::write_text(home / ".config/autostart", "a file where the folder belongs");
  // The error has to come through as an exception, so that the caller can tell the player that the
  // switch did not take effect.
  EXPECT_THROW(set_start_at_login(true), fs::filesystem_error);
  EXPECT_FALSE(starts_at_login());
  // The file has to go before the folders can be made, because it occupies the name of one of
  // them.
  fs::remove(home / ".config/autostart");
  fs::create_directories(autostart_entry());  // a folder where the entry belongs
  EXPECT_FALSE(starts_at_login()) << "unreadable as an entry: off, no error";
  testing::write_text(launch_agent(), "x");  // a macOS entry means nothing here
  EXPECT_FALSE(starts_at_login());
}

}  // namespace
}  // namespace trailvex
