// The trailvex-publish executable as a maker runs it: keygen, build, verify.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "kit/builds.h"
#include "kit/http_server.h"
#include "kit/temp_dir.h"
#include "release_codec.h"
#include "system.h"
#include "system_json.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

using testing::TempDir;

struct Outcome {
  int status;
  std::string out, err;
};

const fs::path TOOL = fs::path(TRAILVEX_BINARY_DIR) / "tools/publish/trailvex-publish";

std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Outcome run(const TempDir& dir, const std::vector<std::string>& words) {
  std::string command = quote(TOOL.string());
  for (const auto& word : words) command += " " + quote(word);
  const auto out = dir / "out.txt", err = dir / "err.txt";
  command += " >" + quote(out.string()) + " 2>" + quote(err.string());
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_text(out), testing::read_text(err)};
}

class PublishToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(TOOL)) GTEST_SKIP() << "trailvex-publish is not built";
  }
  TempDir dir;
};

TEST_F(PublishToolTest, KeygenBuildVerify) {
  const auto key = dir / "maker.pem";
  const Outcome made = run(dir, {"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_key = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(decode_base64(public_key).value_or("").size(), 32u);
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = testing::read_text(key);
  const Outcome again = run(dir, {"keygen", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(testing::read_text(key), pem);

  testing::write_text(dir / "addons/Trailvex/Trailvex.toc", "## Title: Trailvex\n");
  testing::write_text(dir / "addons/Trailvex/core.lua", "local x = 1\n");
  testing::write_text(dir / "notes.txt", "- Faster routes\n- New map\n");
  fs::create_directories(dir / "source");
  const Outcome built =
      run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(), "--package",
                "tolvane-coach", "--version", "2.0", "--notes-file", (dir / "notes.txt").string(),
                "--trust", public_key, (dir / "addons/Trailvex").string()});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto manifest = parse_json(testing::read_text(dir / "source/tolvane-coach/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["notes"], ordered_json({"Faster routes", "New map"}));
  EXPECT_EQ((*manifest)["files"].size(), 2u);

  const Outcome checked = run(dir, {"verify", "--source", (dir / "source").string(), "--package",
                                    "tolvane-coach", "--trust", public_key});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "build " + (*manifest)["build"].get<std::string>() + ", version 2.0" +
                             ", expires " + (*manifest)["expires"].get<std::string>() +
                             ": 2 files verified\n");

  const Outcome stranger =
      run(dir, {"verify", "--source", (dir / "source").string(), "--package", "tolvane-coach",
                "--trust", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.err,
            "trailvex-publish: the build is not signed by Trailvex; it was not installed\n");
}

// A manifest expires 30 days after publishing unless --expires says when; verify shows the
// expiry and fails once it has passed; refresh signs the same build with a new expiry.
TEST_F(PublishToolTest, ExpiryVerifyAndRefresh) {
  const auto key = dir / "maker.pem";
  const Outcome made = run(dir, {"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_key = made.out.substr(0, made.out.find('\n'));
  testing::write_text(dir / "addons/Trailvex/Trailvex.toc", "## Title: Trailvex\n");
  fs::create_directories(dir / "source");
  const std::string source = (dir / "source").string();
  const auto manifest = [&] {
    return *parse_json(testing::read_text(dir / "source/tolvane-coach/manifest.json"));
  };
  const auto build = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> words = {"build",         "--key",   key.string(),
                                      "--source",      source,    "--package",
                                      "tolvane-coach", "--trust", public_key};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back((dir / "addons/Trailvex").string());
    return run(dir, words);
  };
  const auto verify = [&] {
    return run(dir,
               {"verify", "--source", source, "--package", "tolvane-coach", "--trust", public_key});
  };

  Outcome built = build({"--published", "2026-01-30T12:00:00Z"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(manifest()["expires"], "2026-03-01T12:00:00Z") << "30 days after publishing";
  Outcome checked = verify();
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find(", expires 2026-03-01T12:00:00Z: 1 files verified"), std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.err,
            "trailvex-publish: the manifest expired at 2026-03-01T12:00:00Z; players install "
            "nothing from it until it is refreshed (trailvex-publish refresh)\n");

  const ordered_json before = manifest();
  const std::string archive = before["zip"]["name"];
  Outcome refreshed = run(dir, {"refresh", "--key", key.string(), "--source", source, "--package",
                                "tolvane-coach", "--expires", "2099-05-01T00:00:00Z"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_EQ(refreshed.out, "refreshed tolvane-coach build " + before["build"].get<std::string>() +
                               ": expires 2099-05-01T00:00:00Z\n");
  ordered_json after = manifest();
  EXPECT_EQ(after["expires"], "2099-05-01T00:00:00Z");
  after["expires"] = before["expires"];
  EXPECT_EQ(after, before) << "nothing but the expiry changed";
  EXPECT_TRUE(fs::exists(dir / "source/tolvane-coach" / archive));
  checked = verify();
  EXPECT_EQ(checked.status, 0) << checked.err;

  struct Refused {
    std::vector<std::string> words;
    int status;
    const char* says;
  };
  for (const Refused& c : std::vector<Refused>{
           {{"refresh", "--key", key.string(), "--source", source, "--package", "tolvane-coach",
             "--expires", "2020-01-01T00:00:00Z"},
            1,
            "in the future"},
           {{"refresh", "--key", key.string(), "--source", source, "--package", "tolvane-coach",
             "--expires", "2099-02-30T00:00:00Z"},
            2,
            "--expires must be a real moment"},
           {{"refresh", "--key", key.string(), "--source", (dir / "empty").string(), "--package",
             "tolvane-coach"},
            1,
            "does not exist"},
       }) {
    const Outcome refused = run(dir, c.words);
    EXPECT_EQ(refused.status, c.status) << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
  }
  EXPECT_EQ(manifest()["expires"], "2099-05-01T00:00:00Z") << "a refused refresh changes nothing";

  built = build({"--published", "2099-06-01T00:00:00Z", "--expires", "2099-05-01T00:00:00Z"});
  EXPECT_EQ(built.status, 1);
  EXPECT_NE(built.err.find("later than the publication time"), std::string::npos) << built.err;
}

TEST_F(PublishToolTest, RefusesWhatTheAppRefuses) {
  const auto key = dir / "maker.pem";
  ASSERT_EQ(run(dir, {"keygen", key.string()}).status, 0);
  fs::create_directories(dir / "source");
  testing::write_text(dir / "addons/Trailvex/Secret.lua", "token");
  testing::write_text(dir / "other/Other/x.lua", "x");
  const Outcome secret =
      run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(), "--package",
                "tolvane-coach", (dir / "addons/Trailvex").string()});
  EXPECT_EQ(secret.status, 1);
  EXPECT_EQ(
      secret.err,
      "trailvex-publish: refusing Trailvex/Secret.lua: a collector secret is never shipped\n");
  const Outcome foreign =
      run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(), "--package",
                "tolvane-coach", (dir / "other/Other").string()});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err,
            "trailvex-publish: the build names folders its package does not own: ['Other']\n");
  EXPECT_FALSE(fs::exists(dir / "source/tolvane-coach"));

  const Outcome usage = run(dir, {"build", "--source", (dir / "source").string()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--package is required"), std::string::npos) << usage.err;
  const Outcome help = run(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("trailvex-publish verify"), std::string::npos);
}

TEST_F(PublishToolTest, HelpKeysPackagesAndWhatAMakerTripsOver) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"build", "--help"}, {"keygen", "--help"}, {"verify", "--source", "x", "-h"}}) {
    const Outcome help = run(dir, words);
    EXPECT_EQ(help.status, 0) << words[0];
    EXPECT_NE(help.out.find("trailvex-publish build"), std::string::npos) << words[0];
  }
  const Outcome misspelt = run(dir, {"build", "--hlep"});
  EXPECT_EQ(misspelt.status, 2);
  EXPECT_NE(misspelt.err.find("unknown option --hlep"), std::string::npos) << misspelt.err;

  const auto key = dir / "maker.pem";
  const Outcome made = run(dir, {"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome shown = run(dir, {"public-key", key.string()});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, made.out);

  const Outcome listed = run(dir, {"packages"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("tolvane-coach: Trailvex Trailvex_HordeGuides Trailvex_Mail "
                            "Trailvex_Guild TolvaneCoachNext TolvaneCoachVK TolvaneCoachMail "
                            "Trailvex_BankMail\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("companion: the app file Trailvex.exe\n"), std::string::npos);

  const std::string public_key = made.out.substr(0, made.out.find('\n'));
  testing::write_text(dir / "addons/Trailvex/core.lua", "local x = 1\n");
  testing::write_text(dir / "addons/Trailvex/.DS_Store", "clutter");
  fs::create_directories(dir / "source");
  const std::vector<std::string> build = {
      "build",     "--key",        key.string(), "--source", (dir / "source").string(),
      "--package", "tolvane-coach"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = build;
    words.insert(words.end(), more.begin(), more.end());
    return run(dir, words);
  };
  // A --trust value that is not a key is named as such and never echoed (it may be a secret).
  const std::string pem = testing::read_text(key);
  const Outcome not_key = with({"--trust", pem, (dir / "addons/Trailvex").string()});
  EXPECT_EQ(not_key.status, 2);
  EXPECT_NE(not_key.err.find("a --trust value is not a public key"), std::string::npos)
      << not_key.err;
  EXPECT_EQ(not_key.err.find("PRIVATE"), std::string::npos);
  // Without a trusted key the build is refused; a notes file holding a key too.
  const Outcome untrusted = with({(dir / "addons/Trailvex").string()});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("is not one the app trusts"), std::string::npos) << untrusted.err;
  testing::write_text(dir / "notes.txt", "- New map\n" + pem);
  const Outcome notes = with({"--trust", public_key, "--notes-file", (dir / "notes.txt").string(),
                              (dir / "addons/Trailvex").string()});
  EXPECT_EQ(notes.status, 1);
  EXPECT_EQ(notes.err, "trailvex-publish: refusing the notes file " + (dir / "notes.txt").string() +
                           ": it holds a private key\n");
  EXPECT_FALSE(fs::exists(dir / "source/tolvane-coach"));

  const Outcome built = with({"--trust", public_key, (dir / "addons/Trailvex").string()});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out.rfind("skipped Trailvex/.DS_Store\npublished tolvane-coach build ", 0), 0u)
      << built.out;

  // A key file others can read is refused before it is used.
  fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const Outcome open_key = with({"--trust", public_key, (dir / "addons/Trailvex").string()});
  EXPECT_EQ(open_key.status, 1);
  EXPECT_NE(open_key.err.find("can be read by others"), std::string::npos) << open_key.err;

  // verify sends a token read from a file, never from the command line.
  testing::HttpServer server(dir / "source");
  testing::write_text(dir / "token.txt", "s3cret-token\n");
  const Outcome checked =
      run(dir, {"verify", "--source", server.url(), "--package", "tolvane-coach", "--trust",
                public_key, "--token-file", (dir / "token.txt").string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
  ASSERT_EQ(server.requests().size(), 3u);
  for (const auto& seen : server.requests())
    EXPECT_EQ(seen.header("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(checked.out.find("s3cret"), std::string::npos);
}

// The Windows app build is the stamped app program itself, under whatever name the maker's file
// has; every other file a maker could pick up is refused with the file to publish instead, and
// the manifest takes its id and time from the program's stamp.
TEST_F(PublishToolTest, TheWindowsAppBuildIsTheStampedAppProgramItself) {
  const auto key = dir / "maker.pem";
  const Outcome made = run(dir, {"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string public_key = made.out.substr(0, made.out.find('\n'));
  const fs::path source = dir / "source";
  fs::create_directories(source);
  const auto publish = [&](const fs::path& file, std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"build",     "--key",         key.string(),
                                      "--source",  source.string(), "--package",
                                      "companion", "--trust",       public_key};
    words.insert(words.end(), more.begin(), more.end());
    words.push_back(file.string());
    return run(dir, words);
  };
  const image::Stamp stamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  const std::string app = testing::windows_program("the app's code", stamp);

  struct Wrong {
    const char* what;
    std::string bytes;
    const char* why;
  };
  const std::string self = testing::read_text("/proc/self/exe");  // a real Linux program
  const Wrong wrong[] = {
      {"the launcher (no stamp)", testing::windows_program("the launcher's code"),
       "the file is a Windows program without a build stamp"},
      {"a Linux program", self, "the file is a Linux program"},
      {"a macOS program", std::string("\xcf\xfa\xed\xfe", 4) + "rest",
       "the file is a macOS program"},
      {"an archive", std::string("PK\x03\x04", 4) + "rest", "the file is a ZIP archive"},
      {"a text file", "Trailvex", "the file is not a Windows program"},
      {"an empty file", "", "the file is not a Windows program"},
      {"the app cut short", app.substr(0, app.size() - 100), "the file is cut short"},
      {"a stamp of another form", testing::windows_program("code", image::Stamp{"XYZ", "now"}),
       "the program's build stamp cannot be read"},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.what);
    testing::write_text(dir / "trailvex.exe", w.bytes);
    const Outcome refused = publish(dir / "trailvex.exe");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::string("refusing this app build: ") + w.why), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("publish the app program versions\\<build>\\trailvex.exe"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(source / "companion")) << "nothing is written";
  }

  // A --published other than the program's own time is refused with the reason.
  testing::write_text(dir / "trailvex.exe", app);
  const Outcome later = publish(dir / "trailvex.exe", {"--published", "2026-12-05T00:00:00Z"});
  EXPECT_EQ(later.status, 1);
  EXPECT_NE(later.err.find("--published 2026-12-05T00:00:00Z differs from the publication time "
                           "the program carries (2026-12-01T09:30:00Z)"),
            std::string::npos)
      << later.err;
  EXPECT_NE(later.err.find("offer this build again at every check"), std::string::npos);
  EXPECT_FALSE(fs::exists(source / "companion"));

  // The program itself, under its installed lower-case name, with its own time given or not.
  const Outcome same = publish(dir / "trailvex.exe", {"--published", stamp.published});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("published companion build 0a1b2c3d: 1 files"), std::string::npos)
      << same.out;
  const auto manifest = parse_json(testing::read_text(source / "companion/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["build"], stamp.build);
  EXPECT_EQ((*manifest)["published"], stamp.published);
  EXPECT_EQ((*manifest)["files"].begin().key(), "Trailvex.exe");
  EXPECT_GT((*manifest)["expires"].get<std::string>(), publish::now_text())
      << "an app program stamped long ago is published for 30 days from now";
  const Outcome checked = run(dir, {"verify", "--source", source.string(), "--package", "companion",
                                    "--trust", public_key});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out.rfind("build 0a1b2c3d, expires ", 0), 0u) << checked.out;

  // verify refuses a build made otherwise: the launcher published by hand, or a program whose
  // stamp is not the build the manifest names.
  const publish::KeyPair pair = publish::read_private_key(key);
  struct Made {
    const char* what;
    std::string program;
    const char* said;
  };
  const Made made_by_hand[] = {
      {"the launcher", testing::windows_program("the launcher's code"),
       "refusing this app build: the file is a Windows program without a build stamp"},
      {"another build's program",
       testing::windows_program("code", image::Stamp{"0a1b2c3e", "2026-12-02T00:00:00Z"}),
       "the published program carries build 0a1b2c3e, published 2026-12-02T00:00:00Z, but the "
       "manifest names build 0a1b2c3d, published 2026-12-01T09:30:00Z"},
  };
  for (const Made& m : made_by_hand) {
    SCOPED_TRACE(m.what);
    testing::write_app_build(source, m.program, stamp.build, stamp.published, pair);
    const Outcome bad = run(dir, {"verify", "--source", source.string(), "--package", "companion",
                                  "--trust", public_key});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(m.said), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace trailvex
