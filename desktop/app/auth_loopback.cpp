// The loopback listener's HTTP text, shared by the POSIX and Windows servers.
#include <string_view>

#include "auth_loopback.h"

namespace trailvex::loopback {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Unknown";
  }
}

}  // namespace

std::string response_text(const LoopbackServer::Answer& answer) {
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text + answer.body;
}

// The request line of a complete head: "METHOD SP target SP HTTP/x.y".
std::optional<LoopbackServer::Request> request_line(std::string_view head) {
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  if (line.substr(last + 1).rfind("HTTP/", 0) != 0) return std::nullopt;
  LoopbackServer::Request request{std::string(line.substr(0, first)),
                                  std::string(line.substr(first + 1, last - first - 1))};
  if (request.method.empty() || request.target.empty()) return std::nullopt;
  return request;
}

}  // namespace trailvex::loopback
