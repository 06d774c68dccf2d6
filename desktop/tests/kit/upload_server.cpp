/*
 * Plays the upload side of a companion server on routes registered with it. An upload first takes
 * a fault, from the queue or by chance, then passes the token check, a fixed answer if one is set,
 * and the fault itself; what gets through is unpacked, counted by slot and id, and acknowledged
 * with the highest id held. One mutex guards the knobs and the stored data, and it is released
 * during the slow fault's sleep so that other uploads and the test can go on.
 */
#include "kit/upload_server.h"

#include <chrono>
#include <thread>

#include "release_codec.h"

namespace trailvex::testing {

namespace {

// The scheme must match exactly, case included: "Bearer abc" gives "abc", "bearer abc" gives
// nothing.
std::optional<std::string> bearer(const httplib::Request& req) {
  auto auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  return auth.substr(7);
}

}  // namespace

UploadServer::UploadServer(CompanionServer& server) : server_(server), rng_(1) {
  server_.on("POST", "/upload",
             [this](const httplib::Request& req, httplib::Response& res) { _upload(req, res); });
  server_.on("POST", "/sharing", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsed without exceptions: a body that is not JSON, or not an object, is recorded as false.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    sharing_.push_back(body.is_object() && body.value("on", false));
    res.status = 204;
  });
}

void UploadServer::fail_next(Fault fault, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) queued_.push_back(fault);
}

void UploadServer::fail_randomly(double rate, unsigned seed) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  rng_.seed(seed);
}

void UploadServer::answer_with(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void UploadServer::answer_normally() {
  std::lock_guard lock(mutex_);
  status_ = 0;
}

void UploadServer::cap_upto(std::int64_t upto) {
  std::lock_guard lock(mutex_);
  cap_ = upto;
}

void UploadServer::_upload(const httplib::Request& req, httplib::Response& res) {
  Fault fault = Fault::none;
  auto token = bearer(req);
  {
    std::lock_guard lock(mutex_);
    ++uploads_;
    // Queued faults go before random ones, one per upload. A queued `none` therefore lets one
    // upload through even when a random rate is set.
    if (!queued_.empty()) {
      fault = queued_.front();
      queued_.erase(queued_.begin());
    } else if (rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < rate_) {
      // The numbers 1 to 4 are `status_500` to `expire_token`, so this relies on the enum's order
      // with `none` at 0.
      fault = static_cast<Fault>(std::uniform_int_distribution<int>(1, 4)(rng_));
    }
    // The token stays in the set, so retries with it keep getting 401 until the client sends
    // another one.
    if (fault == Fault::expire_token && token) expired_.insert(*token);
    if (token && (expired_.count(*token) || !server_.valid(*token))) {
      res.status = 401;
      res.set_content(R"({"error": "token_expired"})", "application/json");
      return;
    }
    // A fixed answer wins over a 500, a drop or a delay, though the fault has already left the
    // queue.
    if (status_) {
      res.status = status_;
      res.set_content(body_, "application/json");
      return;
    }
  }
  if (fault == Fault::status_500) {
    res.status = 500;
    res.set_content(R"({"error": " boom "})", "application/json");
    return;
  }
  if (fault == Fault::drop) {
    // Promise a body and close the connection before sending it.
    res.set_content_provider(1000, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  // Only delays the answer; the upload is then stored as usual.
  if (fault == Fault::slow) std::this_thread::sleep_for(std::chrono::milliseconds(300));

  if (req.get_header_value("Content-Encoding") != "gzip") {
    res.status = 400;
    return;
  }
  // cpp-httplib may have inflated the body already (built with zlib support).
  std::string raw;
  try {
    raw = gunzip(req.body);
  } catch (const std::exception&) {
    // Left empty: not a whole gzip stream.
  }
  if (raw.empty()) raw = req.body;
  auto payload = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (!payload.is_object()) {
    res.status = 400;
    res.set_content(R"({"error": "bad_payload"})", "application/json");
    return;
  }
  std::lock_guard lock(mutex_);
  payloads_.push_back(payload);
  std::string slot = payload.value("slot", "");
  auto& held = rows_[slot];
  int stored = 0;
  for (const auto& row : payload["rows"]) {
    std::int64_t id = row["id"].get<std::int64_t>();
    // Counts every arrival but reports only new ids: 1, 2, 2 in an empty slot gives `stored` 2 and
    // a count of 2 for id 2.
    if (held[id]++ == 0) ++stored;
  }
  // The map is ordered, so its last key is the highest id from this and earlier uploads, gaps
  // ignored: 1, 2, 5 gives 5. A cap of 3 lowers the answer to 3, yet all three rows stay stored.
  std::int64_t upto = held.empty() ? 0 : held.rbegin()->first;
  if (cap_ >= 0) upto = std::min(upto, cap_);
  nlohmann::ordered_json answer = {{"upto", upto}, {"stored", stored}, {"feedback_upto", 0}};
  if (payload.contains("feedback")) {
    // Kept per epoch, so the same item id under another epoch counts separately. The cap does not
    // apply to `feedback_upto`.
    auto& items = feedback_[slot][payload["feedback"]["epoch"].get<std::string>()];
    for (const auto& item : payload["feedback"]["items"]) items[item["id"].get<std::int64_t>()]++;
    answer["feedback_upto"] = items.empty() ? 0 : items.rbegin()->first;
  }
  res.status = 200;
  res.set_content(answer.dump(), "application/json");
}

// This and the getters below return copies made under the lock, so a test can walk them while
// uploads arrive.
std::map<std::string, std::map<std::int64_t, int>> UploadServer::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}
std::map<std::string, std::map<std::string, std::map<std::int64_t, int>>> UploadServer::feedback()
    const {
  std::lock_guard lock(mutex_);
  return feedback_;
}
std::vector<nlohmann::ordered_json> UploadServer::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}
std::vector<bool> UploadServer::sharing() const {
  std::lock_guard lock(mutex_);
  return sharing_;
}
int UploadServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

}  // namespace trailvex::testing
