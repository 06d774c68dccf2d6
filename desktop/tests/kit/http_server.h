// A real HTTP server on 127.0.0.1 (a free port) for tests: a build source that serves the
// files of a folder (with Range and 206), plus knobs that make it misbehave on one path, and
// custom handlers for fake companion-server routes. Every request is recorded.
//
// Thread: the server answers on its own threads; every public member may be called from the
// test's thread at any time (knobs and records are guarded by a mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace trailvex::testing {

// How the server answers one path (instead of serving the file).
struct Reply {
  int status = 0;  // 0: serve the file (or 404 when the folder lacks it)
  std::string body;
  std::string content_type = "text/plain";
  std::string location;           // sets a Location header (for redirects)
  std::int64_t break_after = -1;  // send the file with its full Content-Length but close the
                                  // connection after this many body bytes
  bool ignore_range = false;      // answer a Range request with 200 and the whole file
  bool no_length = false;         // send the file chunked, with no Content-Length
  bool endless = false;           // send an endless chunked body
  double trickle = 0;  // bytes a second: the file (or `body`, with `status`) is sent at this rate
                       // with its full Content-Length, in pieces every 50 ms, as a slow server
  int times = -1;      // how many requests it applies to; -1: all
};

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves the files under `root` (may be empty: then only replies and handlers answer).
  explicit HttpServer(std::filesystem::path root = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // "http://localhost:{port}": the same server under another host name.
  std::string localhost_url() const;

  // The next requests for `path` (as "/pkg/manifest.json") get `reply`.
  void on(const std::string& path, Reply reply);
  // Requests for `path` with `method` go to `handler` (kept until the server ends).
  void handle(const std::string& method, const std::string& path, Handler handler);
  // Serves `bytes` at `path` as if it were a file of the folder.
  void put(const std::string& path, std::string bytes);

  std::vector<Seen> requests() const;
  std::vector<Seen> requests(const std::string& path) const;
  void clear_requests();

 private:
  void answer(const httplib::Request& request, httplib::Response& response);
  bool content(const std::string& path, std::string& bytes) const;

  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::string, std::string> files_;
  std::vector<Seen> seen_;
  std::atomic<bool> stopping_{false};  // ends trickling answers when the server goes
};

// Sets `response` to send `bytes` at `rate` bytes a second (pieces every 50 ms, the whole
// Content-Length stated), until done, the client goes or `stopping` is set.
void trickle_content(std::shared_ptr<const std::string> bytes, double rate, const char* type,
                     const std::atomic<bool>& stopping, httplib::Response& response);

}  // namespace trailvex::testing
