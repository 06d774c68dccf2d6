// Account pieces for systems other than Windows: the Windows store's behaviour where there is
// no Credential Manager.
#include "auth.h"

namespace trailvex {

std::optional<ordered_json> CredentialStore::load() { return std::nullopt; }

void CredentialStore::save(const ordered_json&) {
  throw Error(Error::Kind::auth, "could not save the sign-in to Windows Credential Manager")
      .with_code("store");
}

void CredentialStore::clear() {}

}  // namespace trailvex
