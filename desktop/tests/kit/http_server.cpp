/*
 * Answers HTTP requests on a free loopback port for tests, as a plain file source or by script. A
 * request is recorded first, then goes to the handler for its method and path, else to the reply
 * at the front of its path's queue, else to bytes given with put() or a file under the root, else
 * to a 404. Tests may change the scripts while server threads read them, so one mutex guards those
 * tables and the record. Slow bodies watch a stop flag, which the destructor raises before it
 * joins the listening thread.
 */
#include "kit/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace trailvex::testing {
namespace {

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past a shorter `b`. The casts keep bytes above 127 from reaching tolower as negative values,
// which is undefined.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void trickle_content(std::shared_ptr<const std::string> bytes, double rate, const char* type,
                     const std::atomic<bool>& stopping, httplib::Response& response) {
  // A twentieth of a second's bytes makes one piece: at 1000 bytes a second, 50 bytes every 50 ms.
  // Below 20 bytes a second the piece stays at one byte and the pause grows instead, so a rate of
  // 5 sends one byte every 200 ms.
  const size_t piece = std::max<size_t>(1, static_cast<size_t>(rate / 20));
  const auto every = std::chrono::microseconds(
      static_cast<std::int64_t>(1e6 * static_cast<double>(piece) / std::max(rate, 1e-3)));
  response.set_content_provider(
      bytes->size(), type,
      [bytes, piece, every, &stopping](size_t offset, size_t, httplib::DataSink& sink) {
        // The pause comes before the piece, so even the first byte is late. It is slept in slices
        // of at most 20 ms so that a raised `stopping` ends the body soon, whatever the rate.
        const auto until = std::chrono::steady_clock::now() + every;
        while (std::chrono::steady_clock::now() < until) {
          if (stopping) return false;
          std::this_thread::sleep_for(
              std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), every));
        }
        // The last piece is what remains: 120 bytes in pieces of 50 go out as 50, 50 and 20.
        const size_t n = std::min(piece, bytes->size() - offset);
        return sink.write(bytes->data() + offset, n);
      });
}

// An empty result means either a missing header or one sent with no value; has() tells the two
// apart.
std::string Seen::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return "";
}

bool Seen::has(const std::string& name) const {
  for (const auto& entry : headers)
    if (same_name(entry.first, name)) return true;
  return false;
}

HttpServer::HttpServer(std::filesystem::path root)
    : root_(std::move(root)), server_(std::make_unique<httplib::Server>()) {
  auto route = [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, since destroying a joinable std::thread would terminate the
  // program.
  if (port_ <= 0) throw std::runtime_error("the test server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 5 seconds (1000 times 5 ms) for the listener, then returns either way.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpServer::~HttpServer() {
  // Must come before the join: a trickling answer could otherwise keep its worker, and so the
  // join, busy until its whole body is sent.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string HttpServer::localhost_url() const {
  return "http://localhost:" + std::to_string(port_);
}

// Replies for one path queue up in call order. One with `times` at -1 is never removed, so replies
// queued behind it are not reached.
void HttpServer::on(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path].push_back(std::move(reply));
}

void HttpServer::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void HttpServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
}

std::vector<Seen> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<Seen> HttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Seen> out;
  for (const auto& seen : seen_)
    if (seen.path == path) out.push_back(seen);
  return out;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

bool HttpServer::content(const std::string& path, std::string& bytes) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end()) {
      bytes = it->second;
      return true;
    }
  }
  // Any ".." in the path, even inside a file name, counts as not found. The leading slash is cut
  // off below because joining an absolute path would replace the root instead of extending it.
  if (root_.empty() || path.find("..") != std::string::npos) return false;
  const auto file = root_ / std::filesystem::path(path.substr(1));
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return false;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

void HttpServer::answer(const httplib::Request& request, httplib::Response& response) {
  Seen seen{request.method, request.path, {}, request.body};
  for (const auto& [name, value] : request.headers) seen.headers.emplace(name, value);

  Handler handler;
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    if (auto it = handlers_.find({request.method, request.path}); it != handlers_.end())
      handler = it->second;
    if (auto it = replies_.find(request.path); it != replies_.end() && !it->second.empty()) {
      Reply& next = it->second.front();
      // Copied, because the erase below destroys the queued one and other threads may change the
      // queue after the lock is released. With `times` at 2, the first request lowers it to 1, the
      // second to 0 and removes it, and the third sees the next reply or the file.
      reply = next;
      if (next.times > 0 && --next.times == 0) it->second.erase(it->second.begin());
    }
  }
  // Runs without the lock, so a handler may itself call on(), put() or requests(); the mutex is
  // not recursive. A reply queued for the same path has already been counted down by then.
  if (handler) return handler(request, response);

  if (reply && reply->status != 0) {
    response.status = reply->status;
    if (!reply->location.empty()) response.set_header("Location", reply->location);
    if (reply->trickle > 0) {
      const_cast<httplib::Request&>(request).ranges.clear();
      trickle_content(std::make_shared<const std::string>(reply->body), reply->trickle,
                      reply->content_type.c_str(), stopping_, response);
      return;
    }
    response.set_content(reply->body, reply->content_type.c_str());
    return;
  }
  // Checked before the file lookup, so an endless body needs no file at its path.
  if (reply && reply->endless) {
    response.status = 200;
    response.set_chunked_content_provider("application/octet-stream",
                                          [](size_t, httplib::DataSink& sink) {
                                            const std::string piece(65'536, 'x');
                                            // Ends only when the client goes away.
                                            while (sink.is_writable())
                                              if (!sink.write(piece.data(), piece.size()))
                                                return false;
                                            return false;
                                          });
    return;
  }

  std::string bytes;
  if (!content(request.path, bytes)) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  if (!reply) {
    response.set_content(bytes, "application/octet-stream");  // Range handled by the library
    return;
  }
  // The library cuts a body to the asked range by itself; a misbehaving reply must not be
  // cut, so the parsed range is dropped (the request object is the server's own, not const).
  const_cast<httplib::Request&>(request).ranges.clear();
  // Shared with the content providers below, which the library calls after this function has
  // returned.
  auto shared = std::make_shared<std::string>(std::move(bytes));
  if (reply->trickle > 0) {
    response.status = 200;
    trickle_content(shared, reply->trickle, "application/octet-stream", stopping_, response);
    return;
  }
  if (reply->no_length) {
    response.status = 200;
    response.set_chunked_content_provider(
        "application/octet-stream",
        [shared, cut = reply->break_after](size_t offset, httplib::DataSink& sink) {
          // With `break_after` at 4 and a 10-byte file, 4 bytes go out and the body stops without
          // its closing chunk. With a cut at or past the file's size, the body ends normally.
          size_t end = shared->size();
          if (cut >= 0) end = std::min(end, static_cast<size_t>(cut));
          if (offset < end && !sink.write(shared->data() + offset, end - offset)) return false;
          if (cut >= 0 && end < shared->size()) return false;  // breaks the connection
          sink.done();
          return true;
        });
    return;
  }
  if (reply->break_after >= 0) {
    response.status = 200;
    response.set_content_provider(shared->size(), "application/octet-stream",
                                  [shared, cut = static_cast<size_t>(reply->break_after)](
                                      size_t offset, size_t, httplib::DataSink& sink) {
                                    // The stated length stays that of the whole file: 10 bytes
                                    // with a cut at 4 announce 10 and send 4. A cut at 0 sends the
                                    // headers and no body.
                                    if (offset < cut) {
                                      const size_t end = std::min(cut, shared->size());
                                      if (!sink.write(shared->data() + offset, end - offset))
                                        return false;
                                    }
                                    return false;  // the connection ends before the stated length
                                  });
    return;
  }
  if (reply->ignore_range) {
    response.status = 200;
    response.set_content(*shared, "application/octet-stream");
    return;
  }
  response.set_content(*shared, "application/octet-stream");
}

}  // namespace trailvex::testing
