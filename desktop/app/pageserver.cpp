// The page server: its rules of who may use it, the page, and the bridge over HTTP.
#include "pageserver.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "error.h"
#include "desktop.h"

namespace trailvex {

namespace {

using Answer = LoopbackServer::Answer;
using Request = LoopbackServer::Request;

// The header every bridge call carries the session in. A custom header cannot be sent by
// another site's form, image or beacon, and a script of another origin that tries is stopped
// at the browser's preflight, which this server never grants.
constexpr char SESSION_HEADER[] = "x-trailvex-session";
constexpr char LAUNCH[] = "/launch/";
constexpr char API[] = "/api/";
// The page's calls are small JSON arrays; anything bigger is not from the page.
constexpr std::size_t MAX_BODY = 64 * 1024;
// How many launch addresses may wait for their browser at once (each "Open Trailvex" makes
// one); the oldest is dropped beyond that.
constexpr std::size_t LAUNCHES_KEPT = 8;
// Spent launch secrets remembered, to tell a second use from a guess.
constexpr std::size_t SPENT_KEPT = 64;
// The launch page: it hands the session to the page's script in the tab's session storage,
// which only this origin (scheme, host and port) can read, and replaces its own address
// (and history entry) with the page's. Nothing else may run or load.
constexpr char LAUNCH_POLICY_HEAD[] = "default-src 'none'; script-src 'nonce-";
constexpr char LAUNCH_POLICY_TAIL[] =
    "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The page may allow only itself: its own inline script and style, images as data: URIs and
// calls to its own server. Nobody may frame it.
constexpr char PAGE_POLICY[] =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw Error("Trailvex could not make a secret for its page on this computer.");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 15];
  }
  return hex;
}

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Every answer is for this browser only, now.
Answer answer(int status, std::string content_type = {}, std::string body = {}) {
  Answer a{status, std::move(content_type), std::move(body), {}};
  a.headers = {{"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"}};
  return a;
}

Answer json_answer(int status, const ordered_json& value) {
  return answer(status, "application/json; charset=utf-8", json_compact(value));
}

Answer failure(int status, const std::string& message) {
  return json_answer(status, ordered_json{{"error", message}});
}

}  // namespace

struct PageServer::Impl {
  Setup setup;
  std::unique_ptr<LoopbackServer> server;  // made at the first launch address
  std::atomic<int> port{0};                // read by the server's thread

  struct Launch {
    std::string secret;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex mutex;       // guards the secrets and `server`
  std::string session;            // the secret every bridge call carries
  std::deque<Launch> launches;    // launch secrets not used yet, oldest first
  std::deque<std::string> spent;  // launch secrets used once, oldest first

  std::mutex quick_mutex;  // the quick calls, made on the serving threads, one at a time

  // Bridge calls running on threads of their own.
  std::mutex calls_mutex;
  std::condition_variable calls_ended;
  int calls = 0;

  // The server's thread.
  void handle(Request request, LoopbackServer::Reply reply) {
    const std::string self = "127.0.0.1:" + std::to_string(port.load());
    if (request.header("host").value_or("") != self) return reply(answer(421));
    std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET" && path.rfind(LAUNCH, 0) == 0)
      return reply(launch(path.substr(sizeof LAUNCH - 1)));
    // The page itself is no secret (it is the installed ui.html): a reload finds its session
    // in the tab's storage. Everything it shows comes through the bridge.
    if (path == "/") {
      if (request.method != "GET") return reply(answer(405));
      return reply(page());
    }
    if (path.rfind(API, 0) != 0 || !signed_call(request)) return reply(answer(403));
    if (request.method != "POST") return reply(proven(answer(405)));
    if (request.header("origin").value_or("") != "http://" + self) return reply(answer(403));
    call(path.substr(sizeof API - 1), request.body, std::move(reply));
  }

  // A launch secret, spent at its first use, within its time.
  Answer launch(const std::string& secret) {
    std::string address, token;
    Answer a = answer(403);
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(launches, [&](const Launch& l) { return now >= l.until; });
      auto it = std::find_if(launches.begin(), launches.end(),
                             [&](const Launch& l) { return same_secret(l.secret, secret); });
      if (it != launches.end()) {
        spent.push_back(it->secret);
        if (spent.size() > SPENT_KEPT) spent.pop_front();
        launches.erase(it);
        address = launch_text(secret);
        token = session;
      } else if (std::any_of(spent.begin(), spent.end(),
                             [&](const std::string& used) { return same_secret(used, secret); })) {
        // Someone used it before this browser did: whatever session they got stops working.
        session = random_hex(32);
        a = answer(403, "text/plain; charset=utf-8",
                   "This Trailvex link was already used. Open Trailvex again from its icon "
                   "in the notification area.");
      }
    }
    if (token.empty()) return a;
    forget_handoff(address);  // the file that led the browser here is no longer needed
    return launch_page(token);
  }

  std::string launch_text(const std::string& secret) const {
    return "http://127.0.0.1:" + std::to_string(port.load()) + LAUNCH + secret;
  }

  static Answer launch_page(const std::string& token) {
    const std::string nonce = random_hex(16);
    Answer a = answer(200, "text/html; charset=utf-8",
                      "<!doctype html><html lang=en><meta charset=utf-8><title>Trailvex</title>"
                      "<script nonce=" +
                          nonce + ">try{sessionStorage.setItem('trailvex','" + token +
                          "')}catch(e){}location.replace('/')</script></html>");
    a.headers.emplace_back("Content-Security-Policy",
                           std::string(LAUNCH_POLICY_HEAD) + nonce + LAUNCH_POLICY_TAIL);
    a.headers.emplace_back("X-Frame-Options", "DENY");
    return a;
  }

  bool signed_call(const Request& request) {
    std::string value = request.header(SESSION_HEADER).value_or("");
    std::lock_guard lock(mutex);
    return same_secret(value, session);
  }

  // The request carried the session: its connection is the page's own.
  static Answer proven(Answer a) {
    a.proven = true;
    return a;
  }

  Answer page() {
    try {
      Answer a = answer(200, "text/html; charset=utf-8", setup.html());
      a.headers.emplace_back("Content-Security-Policy", PAGE_POLICY);
      a.headers.emplace_back("X-Frame-Options", "DENY");
      return a;
    } catch (...) {
      return answer(500, "text/plain; charset=utf-8",
                    "Trailvex could not read its page. Reinstall Trailvex to repair it.");
    }
  }

  void call(const std::string& method, const std::string& body, LoopbackServer::Reply reply) {
    const auto& methods = setup.bridge.methods;
    if (std::find(methods.begin(), methods.end(), method) == methods.end() || !setup.bridge.call)
      return reply(proven(failure(404, "no such method: " + method)));
    auto args = parse_json(body);
    if (!args || !args->is_array()) return reply(proven(failure(400, "malformed call")));
    const auto& quick = setup.bridge.quick;
    if (std::find(quick.begin(), quick.end(), method) != quick.end()) {
      return reply(proven(run(setup.bridge, method, *args, &quick_mutex)));
    }
    {
      std::lock_guard lock(calls_mutex);
      ++calls;
    }
    std::thread([this, bridge = setup.bridge, method, args = std::move(*args),
                 reply = std::move(reply)] {
      reply(proven(run(bridge, method, args)));
      std::lock_guard lock(calls_mutex);
      --calls;
      calls_ended.notify_all();
    }).detach();
  }

  // A bridge call's outcome as an answer; a failure is an answer too.
  // With `one_at_a_time`, the call itself is made holding it (its answer is written out after).
  static Answer run(const Bridge& bridge, const std::string& method, const ordered_json& args,
                    std::mutex* one_at_a_time = nullptr) {
    try {
      if (!one_at_a_time) return json_answer(200, bridge.call(method, args));
      ordered_json value;
      {
        std::lock_guard lock(*one_at_a_time);
        value = bridge.call(method, args);
      }
      return json_answer(200, value);
    } catch (const BridgeRefused& e) {
      return failure(404, e.what());
    } catch (const std::exception& e) {
      return failure(500, e.what());
    } catch (...) {
      return failure(500, "That did not work.");
    }
  }
};

PageServer::PageServer(Setup setup) : impl_(std::make_shared<Impl>()) {
  impl_->setup = std::move(setup);
}

PageServer::~PageServer() {
  // Stopped outside the lock: the server's thread takes it while it answers.
  std::unique_ptr<LoopbackServer> server;
  {
    std::lock_guard lock(impl_->mutex);
    server = std::move(impl_->server);
  }
  server.reset();
  std::unique_lock lock(impl_->calls_mutex);
  impl_->calls_ended.wait(lock, [&] { return impl_->calls == 0; });
}

std::string PageServer::launch_address() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) {
    impl_->session = random_hex(32);
    LoopbackServer::Limits limits;
    limits.request_within = 10;
    // A folder picker holds its call until the player closes it.
    limits.answer_within = 3600;
    limits.max_body = MAX_BODY;
    limits.max_connections = 256;
    // The page's polls are answered side by side, each thread sending on its own connections.
    limits.threads = 4;
    limits.same_user_only = true;
    Impl* impl = impl_.get();
    try {
      impl_->server = std::make_unique<LoopbackServer>(
          [impl](Request request, LoopbackServer::Reply reply) {
            impl->handle(std::move(request), std::move(reply));
          },
          limits);
    } catch (const Error&) {
      throw Error(
          "Trailvex could not open its page: this computer gave it no local port. Restart "
          "Trailvex and try again.");
    }
    impl_->port = impl_->server->port();
  }
  impl_->launches.push_back(
      {random_hex(32), std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(impl_->setup.launch_within))});
  if (impl_->launches.size() > LAUNCHES_KEPT) impl_->launches.pop_front();
  return impl_->launch_text(impl_->launches.back().secret);
}

int PageServer::port() const { return impl_->port.load(); }

}  // namespace trailvex
