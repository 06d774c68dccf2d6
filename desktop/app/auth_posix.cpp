// Account pieces for systems other than Windows: the browser opener, and the Windows store's
// behaviour where there is no Credential Manager.
#include <cerrno>
#include <system_error>

#include "auth.h"
#include "system_desktop.h"

namespace trailvex {

// Starts the desktop's opener with the address as its one argument: no shell, no descriptor
// of this process but the standard streams (the sign-in listener's socket stays here), not
// waited for. Only a failure to start the opener throws.
void open_in_browser(const std::string& url) {
  if (url.starts_with("-"))
    throw std::system_error(EINVAL, std::generic_category(), "not an address");
  spawn({MAC ? "open" : "xdg-open", url});
}

std::optional<ordered_json> CredentialStore::load() { return std::nullopt; }

void CredentialStore::save(const ordered_json&) {
  throw Error(Error::Kind::auth, "could not save the sign-in to Windows Credential Manager")
      .with_code("store");
}

void CredentialStore::clear() {}

}  // namespace trailvex
