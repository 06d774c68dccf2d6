// The Discord sign-in: a one-off HTTP listener on 127.0.0.1 that waits for the companion
// server to send the player's browser back with a token.
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "auth.h"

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

// The listener of one sign-in. It serves on its own thread; the destructor stops it and waits
// for that thread, so every way out of sign_in closes it. Short read and keep-alive time-outs
// bound how long a silent connection can delay the close.
class Listener {
 public:
  explicit Listener(std::string state) : state_(std::move(state)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.set_read_timeout(1, 0);
    server_.set_write_timeout(1, 0);
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(2);
    server_.set_idle_interval(0, 200'000);
    // Every GET path comes here; other methods find no handler and are refused.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      _handle(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw AuthError("could not open the sign-in listener on this computer", "listener");
    }
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // stop() only reaches a server that has started listening.
    while (!server_.is_running() && !ended_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Listener() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Waits until a callback is accepted, the deadline passes or `cancel` is set, looking at
  // `cancel` at least once a second. Returns the accepted callback's parameters.
  std::optional<Params> wait(std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    while (!accepted_ && !(cancel && cancel->load())) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      cv_.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
    }
    return accepted_;
  }

 private:
  void _handle(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {  // HEAD reaches GET handlers; only GET is served
      res.status = 405;
      return;
    }
    std::string_view target = req.target;
    auto question = target.find('?');
    auto path = target.substr(0, question);
    auto params = parse_query(question == std::string_view::npos ? std::string_view()
                                                                  : target.substr(question + 1));
    auto state = params.find("state");
    if (path != "/callback" || state == params.end() || state->second != state_) {
      res.status = 404;
      return;
    }
    bool has_token = params.count("token") > 0;
    {
      std::lock_guard lock(mutex_);
      if (!accepted_) accepted_ = std::move(params);
    }
    cv_.notify_all();
    res.status = 200;
    res.set_content(PAGE_HEAD + (has_token ? PAGE_DONE : PAGE_UNFINISHED) + PAGE_TAIL,
                    "text/html; charset=utf-8");
  }

  const std::string state_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Params> accepted_;
};

}  // namespace

std::optional<std::string> Account::sign_in(const OpenBrowser& open_browser, double timeout,
                                            const std::atomic<bool>* cancel) {
  if (!_secure()) throw AuthError("the sign-in server must use https", "insecure");
  const auto state = new_state();
  std::optional<Params> callback;
  {
    Listener listener(state);
    const auto url = server_ + "/auth/discord/start?port=" +
                     form_encode(std::to_string(listener.port())) + "&state=" + form_encode(state);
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
    if (cancel && cancel->load()) throw AuthError("Sign-in cancelled.", "cancelled");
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
