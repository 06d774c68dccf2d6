/*
 * Runs a fake companion server on a loopback port inside the test process. Each request is
 * recorded, then answered by the first that fits: a canned reply for its method and path, a
 * handler, or the built-in sign-in, token and catalog routes; otherwise it gets 404. Tests change
 * the answers while pool threads serve, so both sides share their state under `mutex_`, and the
 * methods ending in _locked need the caller to hold it. browse() plays the browser that follows
 * the sign-in redirect.
 */
#include "kit/companion_server.h"
#include "kit/http_server.h"

#include <chrono>
#include <cctype>
#include <stdexcept>

namespace trailvex::testing {
namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The search goes on after the inserted text, so a value that contains the placeholder is not
// replaced again. `from` must not be empty, or the search would keep matching.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::string> CompanionServer::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

CompanionServer::CompanionServer() {
  // Four threads, so a reply that is delayed does not hold up the other requests.
  server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
  auto all = [this](const httplib::Request& req, httplib::Response& res) { _dispatch(req, res); };
  server_.Get(".*", all);
  server_.Post(".*", all);
  server_.Put(".*", all);
  server_.Delete(".*", all);
  // Binding comes before the thread starts, so url() knows the port once the constructor returns.
  // The wait at the end makes sure that a first request finds the server running.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake companion server could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

CompanionServer::~CompanionServer() {
  // Set before stop(), because trickled replies are handed this flag; the join then keeps the
  // serving thread from outliving the members it uses.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string CompanionServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CompanionServer::reply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[{method, path}] = std::move(reply);
}

void CompanionServer::clear_reply(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase({method, path});
}

void CompanionServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void CompanionServer::set_signin_query(std::string query) {
  std::lock_guard lock(mutex_);
  signin_query_ = std::move(query);
}

void CompanionServer::set_player(Player player) {
  std::lock_guard lock(mutex_);
  player_ = std::move(player);
}

void CompanionServer::set_token_lifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void CompanionServer::set_refresh_delay_ms(int ms) {
  std::lock_guard lock(mutex_);
  refresh_delay_ms_ = ms;
}

void CompanionServer::set_catalog_body(std::string body) {
  std::lock_guard lock(mutex_);
  catalog_body_ = std::move(body);
}

std::string CompanionServer::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
  expiry_[token] = unix_now() + lifetime_;
  return token;
}

// The expiry time is reported to the client but not checked here: a token past its time counts as
// valid until it is refreshed or signed out.
bool CompanionServer::valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return tokens_.count(token) > 0;
}

std::set<std::string> CompanionServer::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::string CompanionServer::last_issued() const {
  std::lock_guard lock(mutex_);
  return last_issued_;
}

std::vector<CompanionServer::Request> CompanionServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CompanionServer::Request> CompanionServer::requests_to(const std::string& path) const {
  std::vector<Request> out;
  // Takes no lock of its own: requests() locks and returns a copy, which lives until the loop
  // ends.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void CompanionServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<std::string> CompanionServer::_bearer(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  auto value = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // Another scheme counts as no token at all, which /catalog accepts and /me refuses.
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  return value.substr(prefix.size());
}

std::string CompanionServer::_issue_locked() {
  // Gives for example tok-1-40123: the counter keeps tokens of one server apart, the port those of
  // servers running at the same time.
  auto token = "tok-" + std::to_string(++issued_) + "-" + std::to_string(port_);
  tokens_.insert(token);
  expiry_[token] = unix_now() + lifetime_;
  last_issued_ = token;
  return token;
}

// Returns the members without braces, so that refresh can put token and expires_at in front.
// Quotes and backslashes are escaped but control characters are not, so names must not hold any.
std::string CompanionServer::_player_json_locked() const {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  return "\"display_name\": " + quoted(player_.display_name) +
         ", \"username\": " + quoted(player_.username) +
         ", \"prerelease\": " + (player_.prerelease ? "true" : "false");
}

void CompanionServer::_dispatch(const httplib::Request& req, httplib::Response& res) {
  Request record{req.method, req.path, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
  std::optional<Reply> canned;
  Handler handler;
  {
    // The answer is copied under the lock and used after it is released. A handler can therefore
    // call methods such as add_token, which take the same lock, and a delay does not block other
    // threads. The request is recorded first, so a test can see it while its reply is still
    // waiting.
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    if (auto it = replies_.find({req.method, req.path}); it != replies_.end()) canned = it->second;
    if (auto it = handlers_.find({req.method, req.path}); it != handlers_.end()) {
      handler = it->second;
    }
  }
  if (canned) {
    if (canned->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(canned->delay_ms));
    }
    res.status = canned->status;
    if (canned->trickle > 0) {
      trickle_content(std::make_shared<const std::string>(canned->body), canned->trickle,
                      canned->content_type.c_str(), stopping_, res);
      return;
    }
    res.set_content(canned->body, canned->content_type.c_str());
    return;
  }
  if (handler) {
    handler(req, res);
    return;
  }
  if (!_builtin(req, res)) res.status = 404;
}

bool CompanionServer::_builtin(const httplib::Request& req, httplib::Response& res) {
  const auto bearer = _bearer(req);
  auto unauthorized = [&res] {
    res.status = 401;
    res.set_content(R"({"error": "invalid_token", "message": "The token is not valid."})",
                    "application/json");
  };
  if (req.method == "GET" && req.path == "/auth/discord/start") {
    std::string query;
    {
      std::lock_guard lock(mutex_);
      query = signin_query_;
      // A query without {token}, such as one that reports an error, issues nothing and leaves
      // last_issued() as it was.
      if (query.find("{token}") != std::string::npos) {
        auto token = _issue_locked();
        replace_all(query, "{token}", token);
        replace_all(query, "{expires}", std::to_string(expiry_[token]));
      }
    }
    replace_all(query, "{state}", req.get_param_value("state"));
    res.status = 302;
    res.set_header("Location",
                   "http://127.0.0.1:" + req.get_param_value("port") + "/callback?" + query);
    return true;
  }
  if (req.method == "POST" && req.path == "/auth/refresh") {
    int delay = 0;
    {
      std::lock_guard lock(mutex_);
      delay = refresh_delay_ms_;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The token is looked up after the delay. Of two refreshes with the same token the first
    // spends it and the second gets 401, as does one whose token was signed out meanwhile.
    std::lock_guard lock(mutex_);
    if (!bearer || !tokens_.count(*bearer)) {
      unauthorized();
      return true;
    }
    tokens_.erase(*bearer);  // a refreshed token is spent
    auto token = _issue_locked();
    res.set_content("{\"token\": \"" + token + "\", \"expires_at\": " +
                        std::to_string(expiry_[token]) + ", " + _player_json_locked() + "}",
                    "application/json");
    return true;
  }
  if (req.method == "POST" && req.path == "/auth/signout") {
    std::lock_guard lock(mutex_);
    // Signing out succeeds with an unknown token or none.
    if (bearer) tokens_.erase(*bearer);
    res.set_content("{}", "application/json");
    return true;
  }
  if (req.method == "GET" && req.path == "/me") {
    std::lock_guard lock(mutex_);
    if (!bearer || !tokens_.count(*bearer)) {
      unauthorized();
      return true;
    }
    res.set_content("{" + _player_json_locked() + "}", "application/json");
    return true;
  }
  if (req.method == "GET" && req.path == "/catalog") {
    std::lock_guard lock(mutex_);
    // Signed-out clients may read the catalog, but a token that is sent must be valid.
    if (bearer && !tokens_.count(*bearer)) {
      unauthorized();
      return true;
    }
    res.set_content(catalog_body_, "application/json");
    return true;
  }
  return false;
}

BrowserResult browse(const std::string& url) {
  // Split "http://host:port/path?query" for httplib's client.
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return {};
  auto slash = url.find('/', scheme.size());
  // Without a slash after the host, substr takes the whole address as the origin and the target
  // becomes "/".
  std::string origin = url.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client client(origin);
  client.set_follow_location(true);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(30, 0);
  auto result = client.Get(target.c_str());
  if (!result) return {};
  BrowserResult page{result->status, result->body, result->get_header_value("Content-Type"), {}};
  // When a header is repeated, the last value read stays.
  for (const auto& [name, value] : result->headers) page.headers[name] = value;
  return page;
}

}  // namespace trailvex::testing
