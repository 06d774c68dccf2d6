// The Discord sign-in: a one-off HTTP listener on 127.0.0.1 that waits for the companion
// server to send the player's browser back with a token.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "auth.h"
#include "auth_testing.h"
#include "auth_loopback.h"

namespace trailvex {
namespace {

const std::string PAGE_HEAD =
    "<!doctype html><meta charset=utf-8><title>Trailvex</title><p style='font:16px sans-serif'>";
const std::string PAGE_DONE = "Signed in. You can close this tab.";
const std::string PAGE_UNFINISHED = "Sign-in did not finish. You can close this tab.";
const std::string PAGE_TAIL = "</p>";

using Params = std::map<std::string, std::string>;

std::string form_encode(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The listener of one sign-in: the loopback server with this sign-in's callback handling.
// Its destructor closes every socket at once, so every way out of sign_in closes it.
class Listener {
 public:
  explicit Listener(std::string state)
      : state_(std::move(state)),
        server_([this](const LoopbackServer::Request& request) { return _handle(request); }) {}

  int port() const { return server_.port(); }

  // Waits until a callback is accepted, the deadline passes or `cancel` is set, looking at
  // `cancel` ten times a second. Returns the accepted callback's parameters.
  std::optional<Params> wait(std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    while (!accepted_ && !(cancel && cancel->load())) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    return accepted_;
  }

 private:
  LoopbackServer::Answer _handle(const LoopbackServer::Request& request) {
    LoopbackServer::Answer answer;
    if (request.method != "GET") {
      answer.status = 405;
      return answer;
    }
    std::string_view target = request.target;
    auto question = target.find('?');
    auto path = target.substr(0, question);
    auto params = parse_query(question == std::string_view::npos ? std::string_view()
                                                                 : target.substr(question + 1));
    auto state = params.find("state");
    if (path != "/callback" || state == params.end() || state->second != state_) {
      answer.status = 404;
      return answer;
    }
    bool has_token = params.count("token") > 0;
    {
      std::lock_guard lock(mutex_);
      if (!accepted_) accepted_ = std::move(params);
    }
    cv_.notify_all();
    answer.status = 200;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = PAGE_HEAD + (has_token ? PAGE_DONE : PAGE_UNFINISHED) + PAGE_TAIL;
    return answer;
  }

  const std::string state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Params> accepted_;
  LoopbackServer server_;  // last: it stops serving before the members above go
};

}  // namespace

std::optional<std::string> Account::sign_in(const OpenBrowser& open_browser, double timeout,
                                            const std::atomic<bool>* cancel) {
  if (!_secure()) throw AuthError("the sign-in server must use https", "insecure");
  const auto state = new_state();
  std::optional<Params> callback;
  {
    Listener listener(state);
    const auto url = server_ +
                     "/auth/discord/start?port=" + form_encode(std::to_string(listener.port())) +
                     "&state=" + form_encode(state);
    try {
      if (open_browser) open_browser(url);
    } catch (const AuthError&) {
      throw;
    } catch (const std::exception& e) {
      throw AuthError(std::string("could not open the web browser: ") + e.what(), "browser");
    }
    if (!(timeout > 0)) timeout = 0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::min(timeout, 1e9)));
    callback = listener.wait(deadline, cancel);
  }  // the listener is closed here, and by the unwinding of every failure above

  if (!callback) {
    if (cancel && cancel->load())
      throw AuthError("Sign-in cancelled.", "cancelled", ReleaseError::Kind::cancelled);
    throw AuthError("Sign-in timed out. Try again.", "timeout");
  }
  if (auto error = callback->find("error"); error != callback->end()) {
    throw auth_error(error->second);
  }
  auto token = callback->find("token");
  if (token == callback->end()) {
    throw auth_error("incomplete", "Sign-in did not finish. Try again.");
  }
  auto expires = callback->find("expires_at");
  auto seconds = expires == callback->end() ? std::nullopt : decimal_seconds(expires->second);
  if (!seconds) {
    throw auth_error("bad_answer", "The Trailvex server sent an unusable sign-in. Try again.");
  }
  ordered_json session = {{"token", token->second}, {"expires_at", *seconds}};
  {
    std::lock_guard lock(store_mutex_);
    this->session();  // the store is read before it is first written
    _keep(session);
  }
  return _remember_name(std::move(session));
}

}  // namespace trailvex
