// A fake companion server on 127.0.0.1 (a port the system picks), for account, catalog,
// update-pass and upload tests. It keeps a table of valid tokens, records every request with
// its headers, and has knobs for the answers. All members may be called from the test's
// thread while the server runs; the server's own threads take the same lock.
//
// Built in:
//   GET  /auth/discord/start?port=&state=  302 to http://127.0.0.1:{port}/callback?{query},
//        where `signin_query` is filled in: {state}, {token} (a newly issued token),
//        {expires} (its expires_at).
//   POST /auth/refresh   valid token: the token is replaced by a new one, 200 with token,
//                        expires_at, display_name, username, prerelease; else 401.
//   POST /auth/signout   the token is forgotten; 200 {}.
//   GET  /me             valid token: 200 with display_name, username, prerelease; else 401.
//   GET  /catalog        no token or a valid one: 200 `catalog_body`; an unknown one: 401.
// `reply(method, path, ...)` overrides any path (also ones not built in); `on(...)` adds a
// handler of one's own. A request to anything else gets 404.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trailvex::testing {

class CompanionServer {
 public:
  struct Request {
    std::string method;
    std::string path;                                 // without the query
    std::string target;                               // as sent, with the query
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;    // wait before answering
    double trickle = 0;  // bytes a second: the body is sent this slowly (see trickle_content)
  };
  struct Player {
    std::string display_name = "Aerin";
    std::string username = "aerin";
    bool prerelease = false;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  CompanionServer();
  ~CompanionServer();
  CompanionServer(const CompanionServer&) = delete;
  CompanionServer& operator=(const CompanionServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  // ---- Knobs ----
  // Answers every `method` request to `path` with `reply` (until cleared), before any
  // built-in or added handler.
  void reply(const std::string& method, const std::string& path, Reply reply);
  void clear_reply(const std::string& method, const std::string& path);
  // A handler of one's own for `method` and `path`; runs after replies, before built-ins.
  void on(const std::string& method, const std::string& path, Handler handler);
  // The query the sign-in start sends the browser back with.
  void set_signin_query(std::string query);
  // Who the tokens belong to (for /me and /auth/refresh).
  void set_player(Player player);
  // expires_at given to new tokens: now (Unix seconds) plus this.
  void set_token_lifetime(std::int64_t seconds);
  void set_refresh_delay_ms(int ms);
  void set_catalog_body(std::string body);

  // ---- Tokens ----
  // Makes `token` valid; returns it.
  std::string add_token(const std::string& token);
  bool valid(const std::string& token) const;
  std::set<std::string> tokens() const;
  // The last token issued by a sign-in start or a refresh.
  std::string last_issued() const;

  // ---- Record ----
  std::vector<Request> requests() const;
  // The requests whose path is `path`.
  std::vector<Request> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  void _dispatch(const httplib::Request& req, httplib::Response& res);
  bool _builtin(const httplib::Request& req, httplib::Response& res);
  // The Bearer token of a request, or nothing.
  static std::optional<std::string> _bearer(const httplib::Request& req);
  std::string _issue_locked();
  std::string _player_json_locked() const;

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<Request> requests_;
  std::set<std::string> tokens_;
  std::map<std::string, std::int64_t> expiry_;
  std::string last_issued_;
  int issued_ = 0;
  std::string signin_query_ = "state={state}&token={token}&expires_at={expires}";
  Player player_;
  std::int64_t lifetime_ = 30 * 86400;
  int refresh_delay_ms_ = 0;
  std::string catalog_body_ = R"({"packages": []})";
  std::atomic<bool> stopping_{false};
};

// The fake browser: a GET of `url` that follows redirects. Returns the final status and body
// (status -1 when no answer came).
struct BrowserResult {
  int status = -1;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;  // the last value of each
};
BrowserResult browse(const std::string& url);

}  // namespace trailvex::testing
