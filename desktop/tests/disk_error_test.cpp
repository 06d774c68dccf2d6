// The player's words for failures of the disk: the kind by the system's error, the sentence
// with its next step for each kind, and the system's own words kept for the log.
#include <gtest/gtest.h>

#include "error.h"
#include "kit/fault_disk.h"
#include "kit/temp_dir.h"
#include "disk.h"
#include "disk_testing.h"

namespace trailvex {
namespace {

using testing::DiskOp;
using testing::FaultDisk;
using testing::TempDir;

// A real write (the settings' atomic write) that the disk refuses with `error`.
fs::filesystem_error refused_write(const fs::path& file, std::errc error) {
  FaultDisk failing = FaultDisk::failing(DiskOp::write, 1, error);
  DiskOverride use(failing);
  try {
    write_atomic(file, "{}");
  } catch (const fs::filesystem_error& e) {
    return e;
  }
  ADD_FAILURE() << "the write was not refused";
  return fs::filesystem_error("", std::error_code());
}

TEST(PlayerWords, EachFailureOfTheDiskHasItsKindAndSentence) {
  const std::string retried =
      " Trailvex tries again in 15 minutes; your installed addons are "
      "untouched.";
  struct Case {
    std::errc error;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {std::errc::no_space_on_device, Error::Kind::disk_full,
       "could not save the settings: the disk is full. Free some space on the disk; Trailvex "
       "tries again in 15 minutes."},
      {std::errc::io_error, Error::Kind::disk,
       "could not save the settings: a file could not be changed." + retried},
      {std::errc::file_exists, Error::Kind::disk,
       "could not save the settings: a file could not be changed." + retried},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / "data" / "companion.json";
    const fs::filesystem_error system = refused_write(file, c.error);
    const Error error = disk_error(system, "could not save the settings");
    EXPECT_EQ(error.kind(), c.kind) << system.what();
    EXPECT_EQ(player_text(error), c.text);
    // The system's words and the path are for the log, never for the player.
    EXPECT_NE(error.detail().find("injected failure"), std::string::npos) << error.detail();
    EXPECT_NE(error.detail().find(file.filename().string()), std::string::npos);
    EXPECT_EQ(player_text(error).find(dir.path().string()), std::string::npos);
    EXPECT_EQ(player_text(error).find("filesystem error"), std::string::npos);
  }
}

TEST(PlayerWords, TheSystemsErrorsGiveTheKinds) {
  struct Case {
    std::error_code error;
    Error::Kind kind;
  } cases[] = {
      {std::make_error_code(std::errc::no_space_on_device), Error::Kind::disk_full},
      {std::error_code(EDQUOT, std::generic_category()), Error::Kind::disk_full},
      {std::make_error_code(std::errc::permission_denied), Error::Kind::no_permission},
      {std::make_error_code(std::errc::operation_not_permitted), Error::Kind::no_permission},
      {std::make_error_code(std::errc::read_only_file_system), Error::Kind::no_permission},
      {std::error_code(EACCES, std::system_category()), Error::Kind::no_permission},
      {std::make_error_code(std::errc::device_or_resource_busy), Error::Kind::file_in_use},
      {std::make_error_code(std::errc::text_file_busy), Error::Kind::file_in_use},
      {std::make_error_code(std::errc::io_error), Error::Kind::disk},
      {std::make_error_code(std::errc::not_a_directory), Error::Kind::disk},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_kind(c.error), c.kind) << c.error.message();
}

// Every failure a player can meet has the player's reason and a next step; the kinds that
// carry their own sentence have no row.
TEST(PlayerWords, TheTableCoversEveryFailureAPlayerMeets) {
  using enum Error::Kind;
  struct Case {
    Error::Kind kind;
    const char* reason;
    const char* next;
  } cases[] = {
      {offline, "this computer is not connected to the internet",
       "Check your connection. Trailvex tries again in 15 minutes; your installed addons are "
       "untouched."},
      {name_not_found, "the server's name could not be found",
       "Check your internet connection. Trailvex tries again in 15 minutes; your installed "
       "addons are untouched."},
      {refused, "the server did not accept the connection",
       "Trailvex tries again in 15 minutes; your installed addons are untouched."},
      {too_slow, "the server took too long to answer",
       "Trailvex tries again in 15 minutes; your installed addons are untouched."},
      {tls, "the secure connection could not be checked",
       "Check that your computer's date and time are right. Trailvex tries again in 15 minutes; "
       "your installed addons are untouched."},
      {server_error, "the server had a problem",
       "Trailvex tries again in 15 minutes; your installed addons are untouched."},
      {sign_in_expired, "your sign-in has expired", "Sign in with Discord again."},
      {disk_full, "the disk is full",
       "Free some space on the disk; Trailvex tries again in 15 minutes."},
      {no_permission, "the system did not let Trailvex change a file",
       "Check that your user may change the game's folder; Trailvex tries again in 15 minutes."},
      {file_in_use, "another program has a file open",
       "Close the game or the program that uses the file; Trailvex tries again in 15 minutes."},
  };
  for (const Case& c : cases) {
    const PlayerWords* row = player_words(c.kind);
    ASSERT_NE(row, nullptr) << static_cast<int>(c.kind);
    EXPECT_EQ(row->reason, c.reason);
    EXPECT_EQ(row->next_step, c.next);
    // A sentence that already says what to do gets no second next step.
    EXPECT_EQ(player_text(Error(c.kind, "Sent.")), std::string("Sent. ") + c.next);
    EXPECT_EQ(player_text(Error(c.kind, "Sent.").saying_what_next()), "Sent.");
  }
  for (Error::Kind own : {general, rolled_back, expired, busy, not_published, cancelled})
    EXPECT_EQ(player_words(own), nullptr);
  EXPECT_EQ(player_text(Error(rolled_back, "the source went back")), "the source went back");
}

// Whatever the top of a thread caught becomes one Error: the app's own as it was thrown, a
// failed file operation in the disk's words, anything else a fault whose own text is kept for
// the log only.
TEST(PlayerWords, EveryFailureCaughtAtAThreadsTopBecomesOneError) {
  TempDir dir;
  const fs::filesystem_error full =
      refused_write(dir / "companion.json", std::errc::no_space_on_device);
  auto caught = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return as_error(std::current_exception(), "could not save the settings");
    }
  };
  const std::string fault = "could not save the settings: something went wrong inside Trailvex";
  struct Case {
    const char* name;
    Error error;
    Error::Kind kind;
    std::string text;
    std::string detail;
  } cases[] = {
      {"the app's own",
       caught(Error(Error::Kind::busy, "another copy is at work").with_detail("pid 7")),
       Error::Kind::busy, "another copy is at work", "pid 7"},
      {"a file operation", caught(full), Error::Kind::disk_full,
       disk_error(full, "could not save the settings").what(), full.what()},
      {"a standard exception", caught(std::out_of_range("key 'token' not found")),
       Error::Kind::unexpected, fault, "key 'token' not found"},
      {"something else", caught(42), Error::Kind::unexpected, fault,
       "an exception of no known type"},
      {"nothing", as_error(nullptr, "could not save the settings"), Error::Kind::unexpected, fault,
       "no exception was caught"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.what(), c.text) << c.name;
    EXPECT_EQ(c.error.detail(), c.detail) << c.name;
  }
  // A fault has no words of its own for the player: each caller says it in its own.
  EXPECT_EQ(player_words(Error::Kind::unexpected), nullptr);
  // After an action the player asked for, which nothing tries again by itself, the player is
  // told to try again, never that Trailvex will.
  const Error own_fault = caught(std::out_of_range("key 'token' not found"));
  EXPECT_EQ(sentence(player_text_by_hand(own_fault)),
            "Could not save the settings: something went wrong inside Trailvex. Try again in a "
            "moment; Trailvex's log file has the details.");
  EXPECT_EQ(player_text_by_hand(
                Error(Error::Kind::unexpected, "Stopped. Choose Check now.").saying_what_next()),
            "Stopped. Choose Check now.");
}

// What a failed write left is removed through the disk seam; a removal that fails as well
// does not hide the write's own failure.
TEST(PlayerWords, DiscardingALeftoverNeverThrows) {
  TempDir dir;
  const fs::path left = dir / "companion.json.tmp";
  testing::write_text(left, "{");
  {
    FaultDisk failing = FaultDisk::failing(DiskOp::remove, 1);
    DiskOverride use(failing);
    discard_quietly(left);
    EXPECT_EQ(failing.count(DiskOp::remove), 1) << "the removal went through the seam";
  }
  EXPECT_TRUE(fs::exists(left));
  discard_quietly(left);
  EXPECT_FALSE(fs::exists(left));
  discard_quietly(left);  // a name that is not there is no error
}

}  // namespace
}  // namespace trailvex
