// The trailvex-publish executable as a maker runs it: keygen, build, verify.
#include "trailvex_paths.h"
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "kit/temp_dir.h"
#include "release.h"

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
  const Outcome built = run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(),
                              "--package", "tolvane-coach", "--version", "2.0", "--notes-file",
                              (dir / "notes.txt").string(), "--trust", public_key,
                              (dir / "addons/Trailvex").string()});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto manifest = parse_json(testing::read_text(dir / "source/tolvane-coach/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["notes"], ordered_json({"Faster routes", "New map"}));
  EXPECT_EQ((*manifest)["files"].size(), 2u);

  const Outcome checked = run(dir, {"verify", "--source", (dir / "source").string(), "--package",
                                "tolvane-coach", "--trust", public_key});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "build " + (*manifest)["build"].get<std::string>() +
                            ", version 2.0: 2 files verified\n");

  const Outcome stranger = run(dir, {"verify", "--source", (dir / "source").string(), "--package",
                                 "tolvane-coach", "--trust", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.err,
            "trailvex-publish: the build is not signed by Trailvex; it was not installed\n");
}

TEST_F(PublishToolTest, RefusesWhatTheAppRefuses) {
  const auto key = dir / "maker.pem";
  ASSERT_EQ(run(dir, {"keygen", key.string()}).status, 0);
  fs::create_directories(dir / "source");
  testing::write_text(dir / "addons/Trailvex/Secret.lua", "token");
  testing::write_text(dir / "other/Other/x.lua", "x");
  const Outcome secret = run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(),
                               "--package", "tolvane-coach", (dir / "addons/Trailvex").string()});
  EXPECT_EQ(secret.status, 1);
  EXPECT_EQ(secret.err,
            "trailvex-publish: refusing Trailvex/Secret.lua: a collector secret is never shipped\n");
  const Outcome foreign = run(dir, {"build", "--key", key.string(), "--source", (dir / "source").string(),
                                "--package", "tolvane-coach", (dir / "other/Other").string()});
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

}  // namespace
}  // namespace trailvex
