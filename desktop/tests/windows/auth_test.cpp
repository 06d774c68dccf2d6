// The session in Windows Credential Manager, with the real advapi32 calls (Wine keeps the
// credentials in the test prefix's registry).
#include "auth.h"
#include "system_testing.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include <random>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// One generic credential as Credential Manager holds it.
struct Record {
  DWORD type = 0, persist = 0;
  std::wstring target, user;
  std::string blob;
};

std::optional<Record> read_record(const std::string& target) {
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
  Record r;
  r.type = raw->Type;
  r.persist = raw->Persist;
  r.target = raw->TargetName ? raw->TargetName : L"";
  r.user = raw->UserName ? raw->UserName : L"";
  r.blob.assign(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize);
  CredFree(raw);
  return r;
}

// Stores `blob` exactly as given (no terminating zero is added), as another writer might.
void write_blob(const std::string& target, const std::string& blob) {
  std::wstring name = widen(target);
  std::string bytes = blob;
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = name.data();
  record.CredentialBlobSize = static_cast<DWORD>(bytes.size());
  record.CredentialBlob = bytes.empty() ? nullptr : reinterpret_cast<LPBYTE>(bytes.data());
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&record, 0)) << GetLastError();
}

ordered_json session(const std::string& token, std::int64_t expires_at) {
  ordered_json s = ordered_json::object();
  s["token"] = token;
  s["expires_at"] = expires_at;
  return s;
}

// Each test works on a target of its own, so a failed test leaves nothing for the next.
class Credentials : public ::testing::Test {
 protected:
  Credentials() {
    std::random_device random;
    target = "TrailvexTest/" + std::to_string(random()) + std::to_string(random());
  }
  void TearDown() override { CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0); }
  std::string target;
};

TEST_F(Credentials, NothingStoredReadsAsNoSessionAndClearsWithoutFailing) {
  CredentialStore store(target);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.clear());
  EXPECT_NO_THROW(store.clear());
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(Credentials, SaveLoadReplaceClear) {
  CredentialStore store(target);
  ordered_json first = session("first-token", 1'800'000'000);
  first["name"] = "J\u00f6rd \u0416";  // stored as \u escapes, read back as the same text
  first["prerelease"] = false;
  store.save(first);
  EXPECT_EQ(store.load(), first);

  ordered_json second = session("second-token", 1'900'000'000);
  store.save(second);
  EXPECT_EQ(store.load(), second);
  EXPECT_EQ(CredentialStore(target).load(), second) << "another store of the same target";

  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(read_record(target).has_value());
}

TEST_F(Credentials, TheRecordHasTheAgreedShape) {
  CredentialStore store(target);
  ordered_json s = session("tok", 1'800'000'000);
  s["name"] = "Ann\u00e9";
  store.save(s);
  auto record = read_record(target);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(record->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(record->target, widen(target));
  EXPECT_EQ(record->user, L"Trailvex");
  // The JSON text alone: one line, ASCII with \u escapes, and no terminating zero.
  EXPECT_EQ(record->blob, R"({"token": "tok", "expires_at": 1800000000, "name": "Ann\u00e9"})");
}

TEST_F(Credentials, ABlobWithoutATerminatingZeroIsReadByItsSize) {
  std::string text = R"({"token": "abc", "expires_at": 5})";
  write_blob(target, text);
  EXPECT_EQ(CredentialStore(target).load(), session("abc", 5));
  // A writer that did count a terminating zero is not read as a longer text either.
  write_blob(target, text + '\0');
  auto loaded = CredentialStore(target).load();
  EXPECT_TRUE(!loaded || *loaded == session("abc", 5));
}

TEST_F(Credentials, ARecordThatIsNotASessionObjectReadsAsNoSession) {
  const std::string blobs[] = {
      "",
      "not json",
      "[1, 2]",
      "\"a text\"",
      "42",
      "null",
      "{\"token\": \"abc\"",                // cut short
      "{\"expires_at\": 5}",                // no token
      "{\"token\": 7, \"expires_at\": 5}",  // token not a text
      "{\"token\": \"abc\", \"expires_at\": \"soon\"}",
      std::string("{\"token\": \"\xff\xfe\", \"expires_at\": 5}"),  // not UTF-8
  };
  for (const std::string& blob : blobs) {
    SCOPED_TRACE(blob);
    write_blob(target, blob);
    EXPECT_EQ(CredentialStore(target).load(), std::nullopt);
  }
}

TEST_F(Credentials, TheSystemsStoreIsCredentialManagerUnderTheAppsTarget) {
  auto store = credential_store();
  auto* credentials = dynamic_cast<CredentialStore*>(store.get());
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->target(), "TolvaneCoachCompanion/session");
}

TEST_F(Credentials, WithTheWindowsFlagOffNothingIsReadOrCleared) {
  CredentialStore store(target);
  ordered_json s = session("kept", 10);
  store.save(s);
  {
    PlatformOverride elsewhere(false, false);
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();
  }
  EXPECT_EQ(store.load(), s) << "clear must do nothing when the flag says another system";
}

TEST(KeychainOnWindows, HoldsNothing) {
  KeychainStore keychain;
  EXPECT_EQ(keychain.load(), std::nullopt);
  EXPECT_NO_THROW(keychain.clear());
  try {
    keychain.save(session("t", 1));
    ADD_FAILURE() << "a Keychain save on Windows must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.server_code(), "store");
  }
}

// Wine differs: Windows refuses a credential blob over 2,560 bytes (CRED_MAX_CREDENTIAL_BLOB_SIZE)
// and an empty target name, Wine accepts both, so a refused write (Error "store") cannot
// be produced under Wine and is not tested here.

}  // namespace
}  // namespace trailvex
