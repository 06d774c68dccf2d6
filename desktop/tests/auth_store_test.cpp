// Session stores: the in-memory store, the Windows store's behaviour elsewhere, the desktop
// keyring through libsecret (for real inside scripts/with-session), and a clean failure when
// no Secret Service answers.
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "auth.h"
#include "auth_testing.h"
#include "desktop.h"
#include "kit/temp_dir.h"
#include "system_testing.h"

// A null-terminated array of "NAME=value" strings holding this process's environment. FailsCleanly
// copies from it to build the environment of its child.
extern char** environ;

// ThreadSanitizer sees glib's own worker threads (GDBus) through an uninstrumented library
// and reports races inside glib that are not ours; keep its reports to our code.
extern "C" const char* __tsan_default_suppressions() {
  // One suppression per line, each ended by \n. called_from_lib ignores what that library does
  // through intercepted functions, while race drops a report when the name matches in its stack.
  return "called_from_lib:libglib-2.0.so\nrace:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libsecret-"
         "1.so\n";
}

namespace trailvex {
namespace {

// SESSION carries just the two required fields. FULL adds the optional ones and a name with a
// two-byte and a four-byte UTF-8 character, so a store that mangles text outside ASCII fails the
// comparison.
const ordered_json SESSION = {{"token", "t-1"}, {"expires_at", 1900000000}};
const ordered_json FULL = {{"token", "t-2"},
                           {"expires_at", 1900000001},
                           {"name", "\u00c6rin \xf0\x9f\x90\x89"},
                           {"prerelease", true}};

// The contract every store keeps.
void check_store(SessionStore& store) {
  // Clearing first makes the next check independent of what an earlier run left in a lasting store
  // such as the keyring.
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.clear());  // nothing stored is no failure
  store.save(SESSION);
  EXPECT_EQ(store.load(), SESSION);
  store.save(FULL);  // replaces
  EXPECT_EQ(store.load(), FULL);
  EXPECT_EQ(store.load()->dump(), FULL.dump());  // keys in their order
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
}

// Each row pairs a text with whether parse_session accepts it. A null name is fine, but the expiry
// must be a whole number that fits a signed 64-bit integer: 18446744073709551615 is 2^64 - 1 and
// is turned down. Empty text, broken JSON and invalid UTF-8 must give an empty result, since an
// exception would fail the test.
TEST(SessionText, OnlyAnObjectWithTokenAndExpiryIsASession) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {R"({"token": "t", "expires_at": 5})", true},
      {R"({"token": "t", "expires_at": 5, "name": null, "prerelease": false})", true},
      {R"({"expires_at": 5})", false},
      {R"({"token": "t"})", false},
      {R"({"token": "", "expires_at": 5})", false},
      {R"({"token": 5, "expires_at": 5})", false},
      {R"({"token": "t", "expires_at": "5"})", false},
      {R"({"token": "t", "expires_at": 5.5})", false},
      {R"({"token": "t", "expires_at": 18446744073709551615})", false},
      {R"(["t", 5])", false},
      {"", false},
      {"not json", false},
      {"\xff\xfe{", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_session(c.text).has_value(), c.usable) << c.text;
  }
}

TEST(MemoryStore, KeepsTheStoreContract) {
  MemoryStore store;
  check_store(store);
  MemoryStore seeded(SESSION);
  EXPECT_EQ(seeded.load(), SESSION);
  // A seed that is no session does not fail the constructor; it reads back as nothing stored.
  MemoryStore junk(ordered_json{{"token", 1}});
  EXPECT_EQ(junk.load(), std::nullopt);
}

// The writer ties both fields to one counter, so i = 12 saves "t12" with expiry 12. A reader that
// got the token of one save and the expiry of another would see the two disagree. The clear at
// each multiple of 7 also mixes in moments with no session.
TEST(MemoryStore, ReadersNeverSeeHalfASession) {
  MemoryStore store;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      store.save({{"token", "t" + std::to_string(i)}, {"expires_at", i}});
      if (i % 7 == 0) store.clear();
    }
    // Ends the reading loop below. The flag is atomic because the two threads share it without a
    // lock.
    done = true;
  });
  while (!done) {
    auto s = store.load();
    if (s) {
      EXPECT_EQ((*s)["token"], "t" + std::to_string((*s)["expires_at"].get<int>()));
    }
  }
  writer.join();
}

TEST(CredentialStore, OutsideWindowsHoldsNothing) {
  // The flags are Windows first, then macOS; both false selects neither, whatever system the test
  // runs on.
  PlatformOverride linux_flags(false, false);
  CredentialStore store;
  EXPECT_EQ(store.target(), "TolvaneCoachCompanion/session");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.clear());
  // load and clear treat the missing credential manager as an empty store, but save has to throw,
  // or the caller would believe the sign-in was kept. ADD_FAILURE catches a save that returns
  // normally.
  try {
    store.save(SESSION);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.server_code(), "store");
    EXPECT_EQ(std::string(e.what()), "could not save the sign-in to Windows Credential Manager");
  }
}

TEST(CredentialStore, IsTheStoreOfWindowsAndTheKeychainElsewhere) {
  {
    // The inner blocks end each override before the next one begins, so the platforms do not
    // overlap.
    PlatformOverride windows(true, false);
    EXPECT_NE(dynamic_cast<CredentialStore*>(credential_store().get()), nullptr);
  }
  {
    PlatformOverride mac(false, true);
    EXPECT_NE(dynamic_cast<KeychainStore*>(credential_store().get()), nullptr);
  }
  PlatformOverride other(false, false);
  EXPECT_NE(dynamic_cast<KeychainStore*>(credential_store().get()), nullptr);
  EXPECT_EQ(KeychainStore::SERVICE, "Trailvex");
  EXPECT_EQ(KeychainStore::ACCOUNT, "session");
}

// ---- The desktop keyring, for real ----

const SecretSchema* generic_schema() {
  // The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
  // matching too, so entries are found only if they were stored under this same name. The object
  // is static because callers keep using the returned pointer.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// What the keyring holds for an entry of the app's service, read without the store.
std::optional<std::string> raw_password(const std::string& account) {
  // The lookup returns null both when there is no entry and when it fails, so both come out as
  // nullopt here. The attribute pairs are variadic and need the closing nullptr. The text is
  // copied before secret_password_free releases the library's buffer.
  GError* error = nullptr;
  gchar* p = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", "Trailvex",
                                         "username", account.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!p) return std::nullopt;
  std::string out = p;
  secret_password_free(p);
  return out;
}

// Storing under the same attributes replaces the entry, so a test can call this repeatedly for one
// account. A failed ASSERT leaves this helper alone; the calling test runs on.
void write_raw_password(const std::string& account, const std::string& text) {
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, "test",
                                         text.c_str(), nullptr, &error, "service", "Trailvex",
                                         "username", account.c_str(), nullptr));
  ASSERT_EQ(error, nullptr);
}

// Test programs run side by side in one keyring, so each test has its own entry; only the
// first test uses the app's real one.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. account_ is then
    // still empty, which is how TearDown knows to leave the keyring alone.
    if (!std::getenv("TRAILVEX_KEYRING")) {
      GTEST_SKIP() << "needs the keyring of scripts/with-session";
    }
    // The process id separates programs running at once and the test name separates tests within
    // one program, as in "test-4321-StoresTheOneLineJsonText".
    account_ = std::string("test-") + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (!account_.empty()) KeychainStore(account_).clear();
  }
  std::string account_;
};

TEST_F(Keyring, KeepsTheStoreContractInTheAppsOwnEntry) {
  KeychainStore store;
  ASSERT_EQ(store.account(), "session");
  check_store(store);
  store.save(SESSION);
  EXPECT_EQ(raw_password("session"), json_line(SESSION));
  // TearDown clears the entry named by account_, not "session", so this test has to remove the
  // real entry itself.
  store.clear();
  EXPECT_EQ(raw_password("session"), std::nullopt);
}

TEST_F(Keyring, StoresTheOneLineJsonText) {
  KeychainStore store(account_);
  check_store(store);
  store.save(FULL);
  auto raw = raw_password(account_);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, json_line(FULL));
  EXPECT_NE(raw->find("\\u00c6rin \\ud83d\\udc09"), std::string::npos);
  // Another store object (another start of the app) reads it back.
  EXPECT_EQ(KeychainStore(account_).load(), FULL);
}

TEST_F(Keyring, EntriesThatAreNoSessionReadAsNone) {
  KeychainStore store(account_);
  // Empty text, broken JSON, an object without an expiry and an array: each overwrites the one
  // before, and load must report none of them as a session or as an error.
  for (const std::string& text : {std::string(), std::string("not json"),
                                  std::string(R"({"token": "t"})"), std::string("[1]")}) {
    write_raw_password(account_, text);
    EXPECT_EQ(store.load(), std::nullopt) << text;
  }
  // clear must also remove an entry that load cannot read.
  EXPECT_NO_THROW(store.clear());
  EXPECT_EQ(raw_password(account_), std::nullopt);
}

// Without a session bus no Secret Service can answer: load gives nothing and save fails
// cleanly. Runs in a child process so the bus address can point nowhere.
TEST(KeyringWithoutBus, FailsCleanly) {
  // The test starts its own program again. The /proc link gives the real path whatever the working
  // directory or argv[0] is.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // rfind with position 0 is a starts-with test. The old bus address has to go before the new
    // one is appended, because getenv usually finds the first of two equal names.
    if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
        v.rfind("TRAILVEX_KEYRING=", 0) == 0) {
      continue;
    }
    env_text.push_back(v);
  }
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/trailvex-no-bus");
  env_text.push_back("TRAILVEX_NO_BUS_CHILD=1");
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete; another push_back could move the strings and
  // leave these dangling. posix_spawn needs the null at the end.
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Limits the child to ChildBody, so it does not run FailsCleanly again and spawn further
  // children.
  std::string filter = "--gtest_filter=KeyringWithoutBus.ChildBody";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output into the pipe, where the parent looks for the test result.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buf[4096];
  // read returns 0 once no write end is open, which is why the parent closed its own first.
  // Reading to the end before waitpid also keeps a child with much output from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // An exit status of 0 is not enough, since a run whose test was skipped or not found ends with 0
  // as well.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

TEST(KeyringWithoutBus, ChildBody) {
  if (!std::getenv("TRAILVEX_NO_BUS_CHILD")) GTEST_SKIP() << "runs as the child of FailsCleanly";
  KeychainStore store;
  EXPECT_EQ(store.load(), std::nullopt);
  try {
    store.save(SESSION);
    ADD_FAILURE() << "save succeeded without a Secret Service";
  } catch (const Error& e) {
    EXPECT_EQ(e.server_code(), "store");
    // Compares the start alone, because the words after the colon describe the cause and can
    // differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("could not save the sign-in to the desktop keyring: ", 0),
              0u)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find("t-1"), std::string::npos);  // never the token
  }
  // Either outcome of clear is accepted here, but if it throws, the error must carry the store's
  // code.
  try {
    store.clear();
  } catch (const Error& e) {
    EXPECT_EQ(e.server_code(), "store");
  }
  // An account on such a desktop: no session, and a sign-in's save fails with that error.
  Account account("https://example.com", std::make_shared<KeychainStore>());
  EXPECT_EQ(account.session(), std::nullopt);
  EXPECT_EQ(account.token(), std::nullopt);
}

}  // namespace
}  // namespace trailvex
