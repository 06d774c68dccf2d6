/*
 * Checks the log through the files it leaves: the form of a line, the masking of secrets, the
 * change to a second file at LOG_LIMIT, refused writes and concurrent writers. Tests that write
 * point HOME into a temporary folder, call log_line, then read log_path() and older_log_path()
 * back. The masking table calls log_masked directly and needs no files.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "kit/fault_disk.h"
#include "kit/temp_dir.h"
#include "disk_testing.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A missing file gives no lines, the same as an empty one, so callers assert the count before
// indexing.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temp HOME whose data folder exists, as after the app's first start.
struct LogHome {
  // Member order matters: the folder must exist before HOME points to it, and HOME must be set
  // before the constructor body asks for data_dir(). Destruction runs in reverse, so HOME is
  // restored before the folder goes.
  TempDir dir;
  EnvOverride home{"HOME", dir.path().string()};
  LogHome() { fs::create_directories(data_dir()); }
};

TEST(Log, ALineHasTheTimeTheTopicAndTheTextOnOneLine) {
  LogHome home;
  log_line("pass", "Trailvex b2, up to date");
  // Each control character becomes one space: the line feed gives one, the \r\t pair two, and the
  // final 0x7f a trailing one. A raw line feed would split the entry and make the count below
  // three.
  log_line("failure", "install of tolvane-coach:\ncannot write\r\tAddOns/x\x7f");
  const auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 2u);
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [a-z]+: .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines[0].ends_with(" pass: Trailvex b2, up to date"));
  EXPECT_TRUE(lines[1].ends_with(" failure: install of tolvane-coach: cannot write  AddOns/x "))
      << lines[1];
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Only the value after a marker is replaced; the marker's own spelling, the quotes and the text
// after the value stay. The later rows guard against masking too much, as in ordinary sentences
// about a token.
TEST(Log, SecretsAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Bearer abc.DEF-123_x", "Authorization: Bearer [hidden]"},
      {"authorization=xyz", "authorization=[hidden]"},
      {"sent with bearer eyJhbGci.eyJzdWIi.sig and more", "sent with bearer [hidden] and more"},
      {R"({"token": "s3cr3t", "user": "ann"})", R"({"token": "[hidden]", "user": "ann"})"},
      {R"({"refresh_token":"r3fr3sh"})", R"({"refresh_token":"[hidden]"})"},
      {"url?token=abc&x=1", "url?token=[hidden]&x=1"},
      // Words that only look like the markers stay as they are.
      {"the sign-in token has expired", "the sign-in token has expired"},
      {"tokens: 3", "tokens: 3"},
      {"Bearer: none", "Bearer: none"},
      {"no secret here", "no secret here"},
      {"ends with token", "ends with token"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_masked(c.in), c.out) << c.in;
}

TEST(Log, AGivenTokenNeverReachesTheFile) {
  LogHome home;
  const std::string token = "tvx_live_8f3a9c2e7b1d4f60";
  log_line("upload", "HTTP 500 from /api/uploads (Authorization: Bearer " + token + ")");
  log_line("failure", R"(session {"token": ")" + token + R"(", "expires": 0})");
  log_line("failure", "header Bearer " + token);
  const std::string text = read_text(log_path());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // All three entries are still there, so the token was masked and not kept out by dropping its
  // line.
  EXPECT_EQ(lines_of(log_path()).size(), 3u);
}

TEST(Log, AFullLogBecomesTheOlderOneAndTwoAreKept) {
  LogHome home;
  write_text(older_log_path(), "oldest\n");
  // With its line feed this file is 9 bytes short of the limit. The next entry takes 47 (24 of
  // time, 7 for " pass: ", 15 of text and a line feed), so the change of files must count the
  // incoming line, not just the present size.
  const std::string full(LOG_LIMIT - 10, 'x');
  write_text(log_path(), full + "\n");
  log_line("pass", "after the limit");
  EXPECT_EQ(read_text(older_log_path()), full + "\n") << "the full log is kept whole";
  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("pass: after the limit"));
  // A log under the limit is only appended to.
  log_line("pass", "second");
  EXPECT_EQ(lines_of(log_path()).size(), 2u);
  EXPECT_EQ(read_text(older_log_path()), full + "\n");
  // Writing past the limit again replaces the older file: never more than two.
  // Lines of about 540 bytes up to just short of the limit, then one that crosses it.
  for (int i = 0; fs::file_size(log_path()) + 1200 < LOG_LIMIT; ++i)
    log_line("pass", std::string(500, static_cast<char>('a' + i % 26)));
  // Each line of the loop takes 532 bytes and is added only while more than 1200 are free, so the
  // loop ends with between 668 and 1200 left and never crosses the limit itself. The
  // 1300-character line below cannot fit.
  const std::string before = read_text(log_path());
  log_line("pass", std::string(1300, 'z'));
  EXPECT_EQ(read_text(older_log_path()), before);
  EXPECT_EQ(lines_of(log_path()).size(), 1u);
  // Counts every regular file in the data folder, so a third log under some other name would show
  // too.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data_dir())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// The log must never make the app fail: a refused write is dropped, and a data folder that
// does not exist yet is not made by it.
TEST(Log, AWriteThatFailsIsDropped) {
  {
    LogHome home;
    // Only the first append is refused, so the second line shows that logging carries on after a
    // failure.
    testing::FaultDisk failing =
        testing::FaultDisk::failing(testing::DiskOp::append, 1, std::errc::no_space_on_device);
    DiskOverride use(failing);
    EXPECT_NO_THROW(log_line("pass", "lost"));
    // One append for the lost line: the failed write is not tried again.
    EXPECT_EQ(failing.count(testing::DiskOp::append), 1);
    EXPECT_NO_THROW(log_line("pass", "kept"));
    auto lines = lines_of(log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("pass: kept"));
  }
  {
    // A plain TempDir instead of LogHome, whose constructor would make the very folder that must
    // stay absent.
    TempDir dir;
    EnvOverride home("HOME", dir.path().string());
    EXPECT_NO_THROW(log_line("pass", "no folder yet"));
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST(Log, LinesFromManyThreadsStayWholeAndInTheirOrder) {
  LogHome home;
  constexpr int THREADS = 6, EACH = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i)
        log_line("pass", "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(40, 'a' + t));
    });
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * EACH));
  // Holds the line number expected next from each thread. Threads may interleave freely, but each
  // one's own lines must count up from 0: if thread 2's lines read 0, 1, 3, the last is compared
  // with 2 and fails.
  std::vector<int> next(THREADS, 0);
  // The thread number is matched as a single digit, which holds while THREADS is at most 10. The
  // 40 equal letters at the end reveal a line cut short or mixed with another thread's.
  const std::regex form(R"(.* pass: thread (\d) line (\d+) ([a-z]{40}))");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(m[3], std::string(40, 'a' + t));
  }
}

}  // namespace
}  // namespace trailvex
