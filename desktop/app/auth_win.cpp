// Account pieces for Windows: the session in Credential Manager (advapi32), and the Keychain
// store's behaviour where there is no Keychain.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <memory>
#include <system_error>

#include "auth.h"
#include "auth_testing.h"

namespace trailvex {
namespace {

// Converts in two calls, the first for the length alone. Empty text returns early because the call
// fails on a length of 0; a failed conversion gives an empty string too.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

struct CredentialFree {
  void operator()(PCREDENTIALW c) const { CredFree(c); }
};

}  // namespace

std::optional<ordered_json> CredentialStore::load() {
  if (!WINDOWS) return std::nullopt;
  PCREDENTIALW raw = nullptr;
  const std::wstring target = wide(target_);
  // A missing record and a failed read look the same to the caller: no stored session.
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
  std::unique_ptr<CREDENTIALW, CredentialFree> record(raw);  // freed on every way out
  if (!record->CredentialBlob || record->CredentialBlobSize == 0) return std::nullopt;
  // The blob comes with a size and no promised terminator, so the text is built from both.
  const std::string text(reinterpret_cast<const char*>(record->CredentialBlob),
                         record->CredentialBlobSize);
  return parse_session(text);
}

void CredentialStore::save(const ordered_json& session) {
  std::string text = json_line(session);
  std::wstring target = wide(target_);
  std::wstring user = L"Trailvex";
  // The record points into target, text and user, which must live until CredWriteW returns.
  // Writing under the same target and type replaces the earlier record.
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = target.data();
  record.CredentialBlobSize = static_cast<DWORD>(text.size());
  record.CredentialBlob = reinterpret_cast<LPBYTE>(text.data());
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  record.UserName = user.data();
  BOOL ok = CredWriteW(&record, 0);
  // Wiped before the result is looked at, so this serialized copy is cleared on failure too.
  SecureZeroMemory(text.data(), text.size());
  if (!ok)
    throw Error(Error::Kind::auth, "could not save the sign-in to Windows Credential Manager")
        .with_code("store");
}

// The result of the delete is ignored: clearing when nothing is stored is no error.
void CredentialStore::clear() {
  if (!WINDOWS) return;
  const std::wstring target = wide(target_);
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

// Windows has no Keychain: nothing is ever stored there.
std::optional<ordered_json> KeychainStore::load() { return std::nullopt; }

void KeychainStore::save(const ordered_json&) {
  throw Error(Error::Kind::auth, "could not save the sign-in: this system has no Keychain")
      .with_code("store");
}

void KeychainStore::clear() {}

}  // namespace trailvex
