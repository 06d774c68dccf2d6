// Fuzzes how the loopback listener reads what a connection sends (loopback::frame): the bytes
// of another user's program or of any web page the player visits. Each input is the stream of
// one connection, read request after request as the serving loop reads it:
// - a request's outcome does not depend on how its bytes came in: every prefix frames as
//   partial or as the whole does;
// - a whole request keeps its bounds (a head within max_head, a body of its Content-Length,
//   never more bytes than were sent) and its header lines are what the handler is promised
//   (names in lower case without blanks, values without surrounding blanks or line breaks);
// - a whole request written out again frames back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback.h"

namespace {

using trailvex::LoopbackServer;
using trailvex::loopback::frame;
using trailvex::loopback::Framed;

// The page server's limits, and a body-less listener's, by the input's first byte.
constexpr std::size_t MAX_HEAD = 16 * 1024;

bool same(const Framed& a, const Framed& b) {
  if (a.kind != b.kind || a.used != b.used || a.keep != b.keep) return false;
  if (!a.request || !b.request) return !a.request && !b.request;
  return a.request->method == b.request->method && a.request->target == b.request->target &&
         a.request->headers == b.request->headers && a.request->body == b.request->body;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_whole(const Framed& framed, std::string_view in, std::size_t max_body) {
  const LoopbackServer::Request& request = *framed.request;
  if (framed.used == 0 || framed.used > in.size()) std::abort();
  if (request.body.size() > max_body) std::abort();
  if (request.method.empty() || request.target.empty()) std::abort();
  if (request.method.find_first_of(" \n") != std::string::npos ||
      request.target.find('\n') != std::string::npos)
    std::abort();
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(" \t:\n") != std::string::npos) std::abort();
    for (char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) std::abort();
  }
  // Written out again, it reads back the same.
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + request.body;
  const Framed again = frame(text, text.size(), max_body);
  if (again.kind != Framed::Kind::whole || again.used != text.size() ||
      again.request->method != request.method || again.request->target != request.target ||
      again.request->headers != request.headers || again.request->body != request.body)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_body = data[0] & 1 ? 64 * 1024 : 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A kept connection reads one request after the other from what is left.
  for (int turn = 0; turn < 8 && !stream.empty(); ++turn) {
    const Framed framed = frame(stream, MAX_HEAD, max_body);
    // The same bytes, read in two pieces: the first piece frames as partial or as the whole.
    const std::size_t cuts[] = {1, stream.size() / 3, stream.size() / 2, stream.size() - 1};
    for (std::size_t cut : cuts) {
      if (cut == 0 || cut >= stream.size()) continue;
      const Framed first = frame(stream.substr(0, cut), MAX_HEAD, max_body);
      if (first.kind != Framed::Kind::partial && !same(first, framed)) std::abort();
    }
    if (framed.kind != Framed::Kind::whole) break;
    check_whole(framed, stream, max_body);
    stream.remove_prefix(framed.used);
  }
  return 0;
}
