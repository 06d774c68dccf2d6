// The Discord sign-in: a one-off HTTP listener on 127.0.0.1 that waits for the companion
// server to send the player's browser back with a token.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "auth.h"
#include "auth_testing.h"
#include "loopback.h"
#include "log.h"

namespace trailvex {
namespace {

// The page the browser shows at the end: the app's own colours, and nothing it would have to
// load (its policy header forbids every other resource).
const std::string PAGE_HEAD =
    "<!doctype html><html lang=en><meta charset=utf-8>"
    "<meta name=viewport content='width=device-width, initial-scale=1'><title>Trailvex</title>"
    "<style>html{background:#14110d;color:#efe6d2;color-scheme:dark;"
    "font:16px/1.5 'Segoe UI',Cantarell,'Noto Sans','DejaVu Sans',system-ui,sans-serif}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center}"
    "main{margin:24px;padding:22px 28px;max-width:420px;text-align:center;background:#1f1912;"
    "border:1px solid #3d2f1e;border-radius:10px;box-shadow:0 4px 16px rgba(0,0,0,.6)}"
    "h1{margin:0 0 8px;font:700 22px Georgia,'DejaVu Serif',serif;color:#f0d68a}"
    "p{margin:0}</style><main><h1>Trailvex</h1><p>";
// Nothing but the inline style and the page's one script may load; the address, which holds
// the token, goes nowhere.
const std::vector<std::pair<std::string, std::string>> PAGE_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};
const std::string PAGE_DONE = "Signed in. You can close this tab.";
const std::string PAGE_UNFINISHED =
    "Sign-in did not finish. The Trailvex window says why; you can close this tab.";

// The end page of a callback the server sent with a refusal: its reason when it is one the app
// knows (a fixed text: nothing of the address reaches the page), and where to look next.
std::string refused_page(const std::string& code) {
  const std::string* reason = refused_text(code);
  if (!reason) return PAGE_UNFINISHED;
  return "Sign-in did not finish. " + *reason +
         " The Trailvex window says what to do next; you can close this tab.";
}
const std::string PAGE_INTRUDED = "Someone else opened this sign-in link; try again.";
const std::string PAGE_EXPIRED =
    "This sign-in link is too old. Start signing in again from Trailvex.";
const std::string PAGE_TAIL = "</p></main></html>";
// The page's one script: it takes the callback's address, with its token, out of the address
// bar and out of this history entry.
const std::string PAGE_SCRIPT = "history.replaceState(null,'','/callback')";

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

// The listener of one sign-in, with its two secrets. The browser is started with
// "/start/<nonce>" only; that link answers once, with the redirect to the server that carries
// the state, so the state never stands in any process's arguments. Another user on this
// computer can read the browser's arguments and open the link first: then the player's browser
// opens it a second time, which ends the sign-in, and a callback is acted on only once
// START_SETTLE seconds have passed since the link was opened, so that browser has that long to
// come. A callback with the right state before the link was opened, or a second one, means the
// state reached someone else: that ends the sign-in too. The browser is given the link through
// a hand-off file (open_secret_in_browser), so no other user can read it, the link must be
// opened within START_WITHIN seconds, and connections from other users' programs are closed
// unanswered.
// Its destructor closes every socket at once, so every way out of sign_in closes it.
class Listener {
 public:
  struct Outcome {
    std::optional<Params> callback;
    bool intruded = false;  // the link or the state was used by someone else
    bool expired = false;   // the link was opened too late
  };

  Listener(std::string state, std::string nonce, double settle, double start_within)
      : state_(std::move(state)),
        nonce_(std::move(nonce)),
        settle_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::clamp(settle, 0.0, 60.0)))),
        start_until_(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::clamp(start_within, 0.0, 3600.0)))),
        server_([this](const LoopbackServer::Request& request) { return _handle(request); }) {}

  int port() const { return server_.port(); }
  // The link the browser is started with.
  std::string link() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/start/" + nonce_;
  }
  // Where the link sends the browser; set before the browser is started.
  void set_target(std::string target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

  // Waits until a callback is accepted and settled, someone else used the link or the state,
  // the deadline passes or `cancel` is set, looking at `cancel` ten times a second.
  Outcome wait(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    while (!outcome_.intruded && !outcome_.expired && !(cancel && cancel->load())) {
      auto now = std::chrono::steady_clock::now();
      if (outcome_.callback && now >= *started_ + settle_) break;
      if (now >= deadline) break;
      cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    return outcome_;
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
    if (path == "/start/" + nonce_) return _start();
    auto params = parse_query(question == std::string_view::npos ? std::string_view()
                                                                 : target.substr(question + 1));
    auto state = params.find("state");
    if (path != "/callback" || state == params.end() || state->second != state_) {
      answer.status = 404;
      return answer;
    }
    // A refusal wins over a token sent with it: the sign-in fails then.
    const auto refusal = params.find("error");
    const std::string page = refusal != params.end() ? refused_page(refusal->second)
                             : params.count("token") ? PAGE_DONE
                                                     : PAGE_UNFINISHED;
    bool intruded;
    {
      std::lock_guard lock(mutex_);
      if (!started_ || outcome_.callback)
        outcome_.intruded = true;
      else
        outcome_.callback = std::move(params);
      intruded = outcome_.intruded;
    }
    cv_.notify_all();
    // Either way the address holds the token: the page takes it out of the history.
    if (intruded) return _page(PAGE_INTRUDED, true);
    return _page(page, true);
  }

  // The link: the redirect to the server the first time, the end of the sign-in after.
  LoopbackServer::Answer _start() {
    LoopbackServer::Answer answer;
    forget_handoff(link());  // the file that led the browser here has done its work
    {
      std::lock_guard lock(mutex_);
      if (!started_ && std::chrono::steady_clock::now() >= start_until_) {
        outcome_.expired = true;
        cv_.notify_all();
        return _page(PAGE_EXPIRED);
      }
      if (!started_ && !target_.empty()) {
        started_ = std::chrono::steady_clock::now();
        answer.status = 302;
        answer.headers.emplace_back("Location", target_);
        return answer;
      }
      outcome_.intruded = true;
    }
    cv_.notify_all();
    return _page(PAGE_INTRUDED);
  }

  // The page the browser shows; `callback`: the callback's own, which clears its address.
  static LoopbackServer::Answer _page(const std::string& text, bool callback = false) {
    LoopbackServer::Answer answer;
    answer.status = 200;
    answer.content_type = "text/html; charset=utf-8";
    answer.headers = PAGE_HEADERS;
    std::string policy = "default-src 'none'; style-src 'unsafe-inline'";
    std::string script;
    if (callback) {
      const std::string nonce = new_state();
      policy += "; script-src 'nonce-" + nonce + "'";
      script = "<script nonce=" + nonce + ">" + PAGE_SCRIPT + "</script>";
    }
    answer.headers.emplace_back("Content-Security-Policy", policy);
    answer.body = PAGE_HEAD + text + PAGE_TAIL;
    answer.body.insert(answer.body.size() - 7, script);  // before </html>
    return answer;
  }

  const std::string state_;
  const std::string nonce_;
  const std::chrono::steady_clock::duration settle_;
  const std::chrono::steady_clock::time_point start_until_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string target_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // when the link was opened
  Outcome outcome_;
  LoopbackServer server_;  // last: it stops serving before the members above go
};

}  // namespace

ordered_json callback_session(const Params& callback) {
  if (auto error = callback.find("error"); error != callback.end()) {
    throw auth_error(error->second);
  }
  auto token = callback.find("token");
  if (token == callback.end()) {
    throw auth_error("incomplete", "Sign-in did not finish. Try again.");
  }
  auto expires = callback.find("expires_at");
  auto seconds = expires == callback.end() ? std::nullopt : decimal_seconds(expires->second);
  if (!seconds || !bearer_token(token->second)) {
    throw auth_error("bad_answer", "The Trailvex server sent an unusable sign-in. Try again.");
  }
  return {{"token", token->second}, {"expires_at", *seconds}};
}

double& sign_in_settle() {
  static double seconds = START_SETTLE;
  return seconds;
}

double& sign_in_start_within() {
  static double seconds = START_WITHIN;
  return seconds;
}

std::optional<std::string> Account::sign_in(const OpenBrowser& open_browser, double timeout,
                                            const std::atomic<bool>* cancel) {
  if (!_secure())
    throw Error(Error::Kind::auth, "the sign-in server must use https").with_code("insecure");
  const auto state = new_state();
  Listener::Outcome outcome;
  {
    Listener listener(state, new_state(), sign_in_settle(), sign_in_start_within());
    listener.set_target(server_ +
                        "/auth/discord/start?port=" + form_encode(std::to_string(listener.port())) +
                        "&state=" + form_encode(state));
    try {
      if (open_browser) open_browser(listener.link());
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(Error::Kind::auth, std::string("could not open the web browser: ") + e.what())
          .with_code("browser");
    }
    if (!(timeout > 0)) timeout = 0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::min(timeout, 1e9)));
    outcome = listener.wait(deadline, cancel);
  }  // the listener is closed here, and by the unwinding of every failure above

  if (outcome.intruded) throw Error(Error::Kind::auth, PAGE_INTRUDED).with_code("intruded");
  if (outcome.expired)
    throw Error(Error::Kind::auth, "Sign-in timed out. Try again.").with_code("timeout");
  std::optional<Params>& callback = outcome.callback;
  if (!callback) {
    if (cancel && cancel->load())
      throw Error(Error::Kind::cancelled, "Sign-in cancelled.").with_code("cancelled");
    throw Error(Error::Kind::auth, "Sign-in timed out. Try again.").with_code("timeout");
  }
  ordered_json session = callback_session(*callback);
  {
    std::lock_guard lock(store_mutex_);
    this->_session();  // the store is read before it is first written
    _keep(session);
  }
  // The token came in an address, which the browser keeps in its history: it is traded for a
  // fresh one at once, which ends it at the server. A server out of reach leaves it in use
  // until the next refresh; a refusal ends the sign-in.
  try {
    std::lock_guard turn(refresh_mutex_);
    session = _refresh_locked();
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::unavailable && e.kind() != Error::Kind::server_error &&
        !out_of_reach(e.kind()))
      throw;
    log_line("sign-in", "the new token could not be traded yet; it is renewed later");
  }
  return _remember_name(std::move(session));
}

}  // namespace trailvex
