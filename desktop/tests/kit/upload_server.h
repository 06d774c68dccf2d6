// Upload routes for the fake companion server: POST /upload (gzip JSON) stores rows per slot
// and id and feedback items per slot, epoch and id; POST /sharing records the switch. Knobs
// make it fail: a 500, a dropped connection, a slow answer, or a 401 for the current token
// (which a refresh at /auth/refresh cures). Every member may be called from the test's
// thread while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/companion_server.h"

namespace trailvex::testing {

class UploadServer {
 public:
  enum class Fault { none, status_500, drop, slow, expire_token };

  explicit UploadServer(CompanionServer& server);

  // The next `count` uploads fail with `fault`.
  void fail_next(Fault fault, int count = 1);
  // Every upload fails at random with probability `rate` (fixed seed).
  void fail_randomly(double rate, unsigned seed);
  // Answers every upload with this status and body instead of storing.
  void answer_with(int status, std::string body);
  void answer_normally();
  // Caps the `upto` answered (to show partial acknowledgement); -1 for none.
  void cap_upto(std::int64_t upto);
  // Tokens sent with an upload must be valid in the companion server (else 401).

  // What was stored: slot -> id -> how many times it arrived; and each row as sent.
  std::map<std::string, std::map<std::int64_t, int>> rows() const;
  std::map<std::string, std::map<std::string, std::map<std::int64_t, int>>> feedback() const;
  // Every decoded payload, in order of arrival.
  std::vector<nlohmann::ordered_json> payloads() const;
  std::vector<bool> sharing() const;  // the "on" of every /sharing request
  int uploads() const;                // upload requests seen (failed ones too)

 private:
  void _upload(const httplib::Request& req, httplib::Response& res);

  CompanionServer& server_;
  mutable std::mutex mutex_;
  std::vector<Fault> queued_;
  double rate_ = 0;
  std::mt19937 rng_;
  int status_ = 0;
  std::string body_;
  std::int64_t cap_ = -1;
  std::set<std::string> expired_;
  std::map<std::string, std::map<std::int64_t, int>> rows_;
  std::map<std::string, std::map<std::string, std::map<std::int64_t, int>>> feedback_;
  std::vector<nlohmann::ordered_json> payloads_;
  std::vector<bool> sharing_;
  int uploads_ = 0;
};

}  // namespace trailvex::testing
