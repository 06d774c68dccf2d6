/*
 * Checks the desktop platform code on Linux: spotting the game in the process list, starting child
 * processes, opening folders, showing notifications and keeping start-at-login entries. Platform
 * flags, build stamp and environment variables are process-wide state, swapped by scoped objects
 * so that one test can walk through Windows, macOS and Linux behaviour; such tests must therefore
 * not run at once in one process. Text builders and parsers are compared with exact tables first,
 * then real children, fake tools in PATH or temporary home folders show the same text in use. What
 * another process does is awaited with eventually() instead of a fixed sleep.
 */
#include <fcntl.h>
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

#include "kit/temp_dir.h"
#include "system.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// Polls `done` every 50 ms for up to `seconds`.
template <class F>
bool eventually(F done, double seconds = 30) {
  // The steady clock keeps the wait right when the wall clock is set during a test, and the double
  // duration allows fractions of a second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With `seconds` at 0 this is the single check made.
  return done();
}

// Replaces the global STAMP for one scope. The destructor puts the old value back even when a
// failed ASSERT returns from the test early, so a later test does not inherit the stamp.
class StampOverride {
 public:
  // The initializer list runs before the body, so saved_ takes the old value before STAMP is
  // overwritten.
  explicit StampOverride(std::optional<BuildStamp> stamp) : saved_(STAMP) { STAMP = stamp; }
  ~StampOverride() { STAMP = saved_; }

 private:
  std::optional<BuildStamp> saved_;
};

// Having a stamp is what makes a build count as packaged in the launch tests below; they do not
// look at its two texts.
const BuildStamp kStamp{"0a1b2c3d", "2026-12-01T10:00:00Z"};

// ---- The game test and the process listings ----

TEST(IsGame, NamesOfTheGameClient) {
  // Two rules are pinned, both blind to case. A bare name must begin with "wow" and end in ".exe",
  // so "Wow" and "Wow.exe.bak" fail; a path counts when it contains "World of Warcraft" with its
  // spaces, whatever the program in it is called.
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

// The name is the first quoted field, so the comma in "a,b.exe" belongs to it and the commas in
// the memory column do not matter. A line that does not start with a quote comes back whole, and a
// trailing carriage return changes nothing.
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
  // A process listed without a name parses to an empty string, which must not pass for the game.
  EXPECT_FALSE(is_game(parse_tasklist_line(R"("","4","Services","0","20 K")")));
}

// On Windows the blank line that opens the output stays in the list as an empty name, while the
// line end that closes it adds none. Elsewhere each line is one name with the surrounding blanks
// trimmed, and the spaces inside a macOS path are kept.
TEST(ProcessList, EachSystemsOutput) {
  struct Case {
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
    // Lives for one pass of the loop, so each case picks its own output format whatever system the
    // test runs on.
    PlatformOverride flags(c.windows, c.mac);
    EXPECT_EQ(parse_process_list(c.output), c.names) << c.output;
  }
}

TEST(ProcessList, ListsThisTestsOwnProcess) {
  // The kernel ends this text with a newline and cuts the name to 15 characters. Reading it from
  // here, not from the program's path, gives the same short form that the process list shows.
  std::string comm = testing::read_text("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  ASSERT_FALSE(comm.empty());
  std::vector<std::string> names = process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), comm), names.end()) << comm;
  // A listing that showed its caller alone would pass the check above, so at least one other
  // process must appear.
  EXPECT_GT(names.size(), 1u);
}

// A copy of sleep named like the game client, so the process list shows it under that name.
class FakeGame {
 public:
  // Linux names a process after the file it executes, hence a renamed copy. "WowClassic.exe" has
  // 14 characters and so escapes the cut at 15. The 300 seconds bound the life of a process that
  // is never ended by hand.
  explicit FakeGame(const fs::path& dir) {
    fs::path exe = dir / "WowClassic.exe";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    pid_ = spawn_detached({exe.string(), "300"});
  }
  ~FakeGame() { end(); }
  void end() {
    // Makes a second call harmless, as happens when a test calls end() and the destructor follows.
    // It also keeps 0 and negative values from kill(), where they would address whole groups of
    // processes.
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    // The runner reaps it; gone from /proc once reaped.
    fs::path proc = "/proc/" + std::to_string(pid_);
    // A killed child keeps its /proc entry until it is reaped, so returning earlier could let the
    // next process listing still show the game.
    eventually([&] { return !fs::exists(proc); });
    pid_ = 0;
  }
  long pid() const { return pid_; }

 private:
  long pid_ = 0;
};

TEST(GameRunning, FollowsAChildNamedLikeTheGame) {
  TempDir dir;
  // With a real match already running, the final check that the game is gone could not succeed.
  if (game_running()) GTEST_SKIP() << "a process named like the game already runs here";
  // Declared after `dir`, so it is destroyed first: the process ends before the folder holding its
  // program is removed.
  FakeGame game(dir.path());
  EXPECT_TRUE(eventually([] { return game_running(); }));
  std::vector<std::string> names = process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "WowClassic.exe"), names.end());
  game.end();
  EXPECT_TRUE(eventually([] { return !game_running(); }));
}

// ---- Child processes ----

TEST(RunCapture, ArgumentsReachTheProgramUnchanged) {
  TempDir dir;
  // Packed with substitutions, a pipe, quotes and a backslash. A shell anywhere on the way would
  // change the printed text or create the file "ran"; both are checked.
  std::string trap = "$(touch " + (dir / "ran").string() + "); `touch x` | rm -rf /; \"'\\";
  // No exit status is -2, so the later check for 0 shows that run_capture wrote the value.
  int status = -2;
  std::string out = run_capture({"printf", "%s|%s", trap, "two words"}, &status);
  EXPECT_EQ(out, trap + "|two words");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// A program that runs and fails is an ordinary result, reported through the status. Exceptions are
// for programs that cannot be started, which includes an empty argument list.
TEST(RunCapture, ExitStatusAndMissingProgram) {
  int status = -2;
  EXPECT_EQ(run_capture({"false"}, &status), "");
  EXPECT_EQ(status, 1);
  EXPECT_THROW(run_capture({"trailvex-no-such-program-here"}), std::system_error);
  EXPECT_THROW(run_capture({}), std::system_error);
  EXPECT_THROW(spawn_detached({"trailvex-no-such-program-here"}), std::system_error);
}

TEST(RunCapture, ChildGetsOnlyItsStandardStreams) {
  TempDir dir;
  int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so a plain exec would pass it on. The number 100 is
  // far above those `ls` opens itself, which makes the text search below unambiguous.
  ASSERT_EQ(::dup2(fd, 100), 100);
  // /proc/self is resolved by `ls`, so this lists the descriptors of the child and not those of
  // the test.
  std::string fds = run_capture({"ls", "/proc/self/fd"});
  ::close(100);
  ::close(fd);
  EXPECT_EQ(fds.find("100"), std::string::npos) << fds;
  EXPECT_EQ(run_capture({"readlink", "/proc/self/fd/0"}), "/dev/null\n");
  EXPECT_EQ(run_capture({"cat"}), "");  // standard input is empty, never this process's own
}

TEST(SpawnDetached, RunsWithoutWaitingAndLeavesNoZombie) {
  TempDir dir;
  // The blank, semicolon and substitution are part of one file name; the marker appears under this
  // exact name only if it arrived as a single argument.
  fs::path marker = dir / "a file; with $(odd) name";
  long pid = spawn_detached({"touch", marker.string()});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
  // A finished child that nobody has waited for stays in /proc as a zombie, so the missing entry
  // shows that it was reaped.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "the finished child was not reaped";
}

// Fake desktop tools first in PATH: each writes its arguments, NUL-separated, to a file.
class FakeTools {
 public:
  FakeTools()
      : path_("PATH", (dir_ / "bin").string() + ":" +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"open", "xdg-open", "osascript"}) {
      fs::path script = dir_ / "bin" / tool;
      // The script writes to a ".tmp" name and renames it when done. args() waits for the final
      // name and so cannot read a half-written list.
      testing::write_text(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + (dir_ / tool).string() +
                                      ".tmp\"\nmv \"" + (dir_ / tool).string() + ".tmp\" \"" +
                                      (dir_ / tool).string() + "\"\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  // The arguments the tool was started with, once it has run.
  std::optional<std::vector<std::string>> args(const std::string& tool) {
    // The tool runs as a process of its own, so its file may appear late; nullopt means it did not
    // come within the 30 seconds of eventually().
    fs::path file = dir_ / tool;
    if (!eventually([&] { return fs::exists(file); })) return std::nullopt;
    std::string data = testing::read_text(file);
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument ends in NUL, so "-e\0x\0" gives "-e" from 0 to 2 and "x" from 3 to 4, and the
    // search from 5 finds nothing more. Empty arguments survive. A tool started with no arguments
    // reads as one empty argument, because printf still prints its format once.
    for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(data.substr(start, end - start));
    return out;
  }
  bool ran(const std::string& tool) { return fs::exists(dir_ / tool); }

 private:
  // Must stay above path_: members are built in declaration order, and the PATH text is made from
  // this folder.
  TempDir dir_;
  EnvOverride path_;
};

TEST(OpenFolder, StartsTheSystemsOpenerWithThePathAsOneArgument) {
  // A folder whose name starts with a dash is passed with "./" in front, so the opener takes
  // "--help" or "-a Terminal" as a path and not as an option.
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
    // A new folder for each case, so the arguments recorded by an earlier case cannot satisfy this
    // one.
    FakeTools tools;
    PlatformOverride flags(false, c.mac);
    open_folder(c.folder);
    auto args = tools.args(c.tool);
    ASSERT_TRUE(args.has_value()) << c.tool;
    EXPECT_EQ(*args, std::vector<std::string>{c.expected});
  }
}

TEST(MacNotify, RunsOsascriptWithTheScriptAsOneArgument) {
  FakeTools tools;
  PlatformOverride mac(false, true);
  std::string text = "Tolvane Coach: \"installed\" $(reboot); \\ done";
  mac_notify("Trailvex", text);
  auto args = tools.args("osascript");
  ASSERT_TRUE(args.has_value());
  // The expected script comes from notification_script itself, so this covers only how it is
  // handed over; its escaping is pinned by the tests below.
  EXPECT_EQ(*args, (std::vector<std::string>{"-e", notification_script("Trailvex", text)}));
}

// ---- Notification script text ----

// Reads an AppleScript string literal at `pos` as AppleScript would: \" \\ \n \r \t are
// escapes, the first other quote ends it. Returns the text and moves `pos` past the literal.
std::optional<std::string> read_literal(const std::string& script, size_t& pos) {
  // On failure `pos` stays where it was. For the input "a\"b" with its outer quotes, the escaped
  // quote at index 3 joins the text, the one at index 5 closes it, the result is a"b and `pos`
  // becomes 6.
  if (pos >= script.size() || script[pos] != '"') return std::nullopt;
  std::string text;
  for (size_t i = pos + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') {
      pos = i + 1;
      return text;
    }
    // A backslash as the very last character has nothing to escape; it is taken as text and the
    // literal then counts as unclosed.
    if (c == '\\' && i + 1 < script.size()) {
      char e = script[++i];
      text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      continue;
    }
    text += c;
  }
  return std::nullopt;
}

// Quotes, backslashes, newlines, carriage returns and tabs are escaped. Other control characters,
// U+0085 and U+2028 each become one space, and each malformed sequence here becomes U+FFFD, so the
// two bytes FF FE give two of them.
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
    EXPECT_EQ(script.find('\n'), std::string::npos) << "one line: " << text;
    const std::string head = "display notification ";
    ASSERT_TRUE(script.starts_with(head)) << script;
    // From here `pos` walks the whole script: first literal, the fixed middle, second literal,
    // end. A quote that slipped through unescaped would end the first literal early and break the
    // match with the middle.
    size_t pos = head.size();
    auto read_text = read_literal(script, pos);
    ASSERT_TRUE(read_text.has_value()) << script;
    const std::string middle = " with title ";
    ASSERT_EQ(script.compare(pos, middle.size(), middle), 0)
        << "the literal ended early: " << script;
    pos += middle.size();
    auto read_title = read_literal(script, pos);
    ASSERT_TRUE(read_title.has_value()) << script;
    EXPECT_EQ(pos, script.size()) << "text after the title: " << script;
    EXPECT_EQ(*read_title, "Trailvex");
    // Everything the player wrote arrives; only line separators and malformed bytes differ.
    if (text.find('\xE2') == std::string::npos && text.find('\xC0') == std::string::npos) {
      // The guillemets are valid UTF-8 without those bytes, so that text must come through exactly
      // too.
      EXPECT_EQ(*read_text, text);
    }
  }
}

// ---- Launch arguments and the start-at-login entries ----

TEST(LaunchArgs, PackagedAndDeveloperCopy) {
  std::string exe = executable_path().string();
  std::string script = (source_dir() / "desktop" / "trailvex").string();
  // A packaged build starts its own program on each system. A developer copy goes through bash and
  // the launch script, except on Windows, where the program is named directly even without a
  // stamp.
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
  // The arguments above are compared as text alone; this catches a script that was moved or
  // renamed, which would leave them pointing at nothing.
  EXPECT_TRUE(fs::exists(script)) << "the developer copy's launch script";
}

// An argument starting with two dashes stays bare; others are quoted even without a blank, as "-x"
// shows. No arguments give an empty line.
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
  EXPECT_EQ(run_command_line(launch_args()), "\"" + executable_path().string() + "\" --background");
}

TEST(LaunchAgent, PropertyListText) {
  // The id is also the agent's file name in the macOS test below. A changed value would no longer
  // match entries already written on a player's computer.
  EXPECT_EQ(APP_ID, "app.trailvex.companion");
  EXPECT_EQ(RUN_KEY, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(RUN_NAME, "TolvaneCoachCompanion");
  // The two arguments hold the five characters XML reserves, and each must come out as its entity.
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

TEST(LaunchAgent, AnXmlReaderGetsTheArgumentsBack) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  // "]]>" and a letter outside ASCII join the reserved characters, since an independent parser
  // judges the escaping and the encoding here.
  std::vector<std::string> args = {"/Apps/A&B <x> \"y\" 'z' ]]> é.app/Contents/MacOS/T",
                                   "--background"};
  testing::write_text(dir / "agent.plist", launch_agent_plist(args));
  // Python prints the values as JSON, which keeps quotes and the accented letter intact on the way
  // back. Its dictionaries keep insertion order, so the first element also shows the order of the
  // keys in the file.
  std::string out =
      run_capture({"/usr/bin/python3", "-c",
                   "import json, plistlib, sys\n"
                   "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                   "print(json.dumps([list(d), d['Label'], d['ProcessType'], d['ProgramArguments'],"
                   " d['RunAtLoad']]))",
                   (dir / "agent.plist").string()});
  auto parsed = parse_json(out);
  ASSERT_TRUE(parsed.has_value()) << out;
  EXPECT_EQ((*parsed)[0], ordered_json({"Label", "ProcessType", "ProgramArguments", "RunAtLoad"}));
  EXPECT_EQ((*parsed)[1], APP_ID);
  EXPECT_EQ((*parsed)[2], "Interactive");
  EXPECT_EQ((*parsed)[3], ordered_json(args));
  EXPECT_EQ((*parsed)[4], true);
}

TEST(StartAtLogin, MacLaunchAgentOnOffAndOffAgain) {
  TempDir home;
  // Points the agent's path into the temporary folder, so the real login entries of whoever runs
  // the test stay untouched.
  EnvOverride h("HOME", home.path().string());
  PlatformOverride mac(false, true);
  StampOverride stamp(kStamp);
  fs::path agent = home / "Library/LaunchAgents/app.trailvex.companion.plist";
  EXPECT_EQ(launch_agent(), agent);
  EXPECT_FALSE(starts_at_login());

  // Library/LaunchAgents does not exist yet, so switching on has to create the folders as well.
  set_start_at_login(true);
  EXPECT_TRUE(starts_at_login());
  EXPECT_EQ(testing::read_text(agent), launch_agent_plist(launch_args()));

  testing::write_text(agent, "an older, longer entry that names another place entirely......");
  EXPECT_TRUE(starts_at_login()) << "an entry is on whatever it holds";
  set_start_at_login(true);
  EXPECT_EQ(testing::read_text(agent), launch_agent_plist(launch_args())) << "replaced whole";

  set_start_at_login(false);
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(starts_at_login());
  // Switching off what is already off is no error.
  EXPECT_NO_THROW(set_start_at_login(false));
  EXPECT_FALSE(starts_at_login());
  EXPECT_EQ(std::distance(fs::directory_iterator(agent.parent_path()), fs::directory_iterator()), 0)
      << "no temporary file left behind";
}

TEST(StartAtLogin, MacWriteFailureReachesTheCaller) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  PlatformOverride mac(false, true);
  // A plain file blocks the folder that the entry needs. The failure has to reach the caller as an
  // exception, and the state must still read as off.
  testing::write_text(home / "Library/LaunchAgents", "a file where the folder belongs");
  EXPECT_THROW(set_start_at_login(true), fs::filesystem_error);
  EXPECT_FALSE(starts_at_login());
}

TEST(StartAtLogin, OtherSystemsHaveNoEntry) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  // Neither flag set stands for Linux, where switching on is accepted silently and changes
  // nothing.
  PlatformOverride other(false, false);
  StampOverride stamp(kStamp);
  set_start_at_login(true);
  EXPECT_TRUE(fs::is_empty(home.path())) << "nothing written";
  EXPECT_FALSE(starts_at_login());
  testing::write_text(launch_agent(), "x");  // a macOS entry means nothing here
  EXPECT_FALSE(starts_at_login());
  EXPECT_NO_THROW(set_start_at_login(false));
  // Switching off leaves the planted file alone, as it does not belong to this system.
  EXPECT_TRUE(fs::exists(launch_agent()));
}

}  // namespace
}  // namespace trailvex
