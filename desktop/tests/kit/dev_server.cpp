/*
 * Runs the dev server binary as a child process, learns its address from the first line it prints,
 * and plays the browser's part of a sign-in over plain HTTP. The constructor blocks until that
 * line arrives, so url() is usable once the object exists; the destructor ends the child and reaps
 * it. browse_and_sign_in needs no DevServer object: it makes its requests in order, each built
 * from the answer before, and throws at the first unexpected one.
 */
#include "kit/dev_server.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "trailvex_paths.h"

namespace trailvex::testing {

DevServer::DevServer(const std::filesystem::path& builds, const std::filesystem::path& db,
                     const std::string& members_only) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const std::string exe = std::string(TRAILVEX_BINARY_DIR) + "/tools/devserver/trailvex-devserver";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(exe.c_str(), exe.c_str(), "--port", "0", "--builds", builds.c_str(), "--db", db.c_str(),
          "--name", "Aerin", "--members-only", members_only.c_str(), nullptr);
    // Reached only when execl fails. The parent then reads end of file instead of a line and
    // throws.
    _exit(127);
  }
  // While the parent held its own write end, a child that died silently would never give end of
  // file, and the read loop would hang.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // The rest of its log is not read; the pipe stays open so that its writes never fail.
  log_ = out[0];
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(log_);
    throw std::runtime_error("dev server said: " + line);
  }
  url_ = line.substr(prefix.size());
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (log_ >= 0) close(log_);
  log_ = -1;
}

namespace {

// GET of an absolute http address, redirects not followed.
httplib::Result get(const std::string& url) {
  size_t path = url.find('/', url.find("//") + 2);
  httplib::Client client(url.substr(0, path));
  client.set_read_timeout(60);
  return client.Get(path == std::string::npos ? "/" : url.substr(path));
}

}  // namespace

std::string browse_and_sign_in(const std::string& address) {
  // The app's own link answers with the redirect to the server's page.
  std::string url = address;
  if (address.find("/start/") != std::string::npos) {
    auto start = get(address);
    if (!start || start->status != 302) throw std::runtime_error("the app's link did not redirect");
    url = start->get_header_value("Location");
  }
  auto page = get(url);
  if (!page || page->status != 200) throw std::runtime_error("the sign-in page did not load");
  std::smatch link;
  if (!std::regex_search(page->body, link,
                         std::regex("href=\"(/auth/discord/finish[^\"]*as=member[^\"]*)\"")))
    throw std::runtime_error("no sign-in link on the page");
  // The link comes from HTML, where "&" in an attribute is written "&amp;".
  const std::string target = std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
  auto finish = get(url.substr(0, url.find("/auth/")) + target);
  if (!finish || finish->status != 302) throw std::runtime_error("the sign-in did not redirect");
  std::string callback = finish->get_header_value("Location");
  auto back = get(callback);
  if (!back || back->status != 200) throw std::runtime_error("the app's callback did not answer");
  return callback;
}

}  // namespace trailvex::testing
