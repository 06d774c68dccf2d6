// The dev companion server as a child process on a port the system picks, and the player's
// browser on its sign-in page.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace trailvex::testing {

class DevServer {
 public:
  // Serves the builds under `builds`, keeps uploads in the SQLite file `db`, signs in as
  // "Aerin" and locks `members_only` to members.
  DevServer(const std::filesystem::path& builds, const std::filesystem::path& db,
            const std::string& members_only);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  std::string url_;
};

// What the browser does with the sign-in link the app opened: follows the link's redirect to
// the server's page (a server address is loaded as it is), follows its "Sign in as" link for a
// member and that link's redirect to the app's callback, whose address it returns.
std::string browse_and_sign_in(const std::string& address);

}  // namespace trailvex::testing
