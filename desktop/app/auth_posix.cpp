// Account pieces for systems other than Windows: the browser opener, and the Windows store's
// behaviour where there is no Credential Manager.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "auth.h"

extern char** environ;

namespace trailvex {

// Starts the desktop's opener in the background through sh, with the address passed as an
// argument (never as part of the command text), and reaps sh at once.
void open_in_browser(const std::string& url) {
  const std::string opener = MAC ? "open" : "xdg-open";
  const std::string script = opener + " \"$1\" >/dev/null 2>&1 &";
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "could not start " + opener);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ordered_json> CredentialStore::load() { return std::nullopt; }

void CredentialStore::save(const ordered_json&) {
  throw AuthError("could not save the sign-in to Windows Credential Manager", "store");
}

void CredentialStore::clear() {}

}  // namespace trailvex
