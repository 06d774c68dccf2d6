// How the loopback listener reads a connection's bytes into requests (loopback::frame).
#include <gtest/gtest.h>

#include <string>

#include "loopback.h"

namespace trailvex {
namespace {

using loopback::Framed;
using Kind = loopback::Framed::Kind;

struct Case {
  const char* what;
  std::string in;
  std::size_t max_body;
  Kind kind;
  std::size_t used;  // whole only
};

TEST(LoopbackFrame, ReadsEachRequestToItsFirstBlankLine) {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  const std::string post = "POST /api/x HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]";
  const Case cases[] = {
      {"a whole request", get, 0, Kind::whole, get.size()},
      {"one with its body", post, 64, Kind::whole, post.size()},
      {"its body still coming", post.substr(0, post.size() - 1), 64, Kind::partial, 0},
      {"a body over the limit", post, 1, Kind::too_large, 0},
      {"bare line breaks", "GET / HTTP/1.0\nHost: a\n\n", 0, Kind::whole, 24},
      {"a head still coming", "GET / HTTP/1.1\r\nHost: a\r\n", 0, Kind::partial, 0},
      {"a head past its limit", "GET /" + std::string(20000, 'a'), 0, Kind::too_long, 0},
      {"a folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 0, Kind::malformed, 0},
      {"no version", "GET /\r\n\r\n", 0, Kind::malformed, 0},
      {"a body in chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 64,
       Kind::malformed, 0},
      // The head ends at the first blank line, whichever line break it is made of: the
      // request is the same whether the rest came in the same read or a later one.
      {"a bare blank line before a full one", "GET / HTTP/1.1\r\nHost: a\n\nX\r\n\r\n", 0,
       Kind::whole, 25},
      {"a blank line after a full line break", "GET / HTTP/1.1\r\nHost: a\r\n\nX\r\n\r\n", 0,
       Kind::whole, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Framed framed = loopback::frame(c.in, 16 * 1024, c.max_body);
    EXPECT_EQ(framed.kind, c.kind);
    if (c.kind != Kind::whole) continue;
    EXPECT_EQ(framed.used, c.used);
    ASSERT_TRUE(framed.request);
    // Whatever follows the request is the next one's, wherever the reads were cut.
    for (std::size_t cut = 1; cut < c.in.size(); ++cut) {
      const Framed first = loopback::frame(c.in.substr(0, cut), 16 * 1024, c.max_body);
      if (first.kind == Kind::partial) continue;
      EXPECT_EQ(first.kind, framed.kind) << "cut at " << cut;
      EXPECT_EQ(first.used, framed.used) << "cut at " << cut;
    }
  }
}

TEST(LoopbackFrame, GivesTheHeadersAndTheBodyAsSent) {
  const Framed framed = loopback::frame(
      "POST /api/state?x=1 HTTP/1.1\r\nHost:  127.0.0.1:9 \r\nX-Trailvex-Session:\tab\r\n"
      "Content-Length: 4\r\n\r\n[17]GET / HTTP/1.1\r\n\r\n",
      16 * 1024, 64);
  ASSERT_EQ(framed.kind, Kind::whole);
  EXPECT_TRUE(framed.keep);
  EXPECT_EQ(framed.request->method, "POST");
  EXPECT_EQ(framed.request->target, "/api/state?x=1");
  EXPECT_EQ(framed.request->header("host"), "127.0.0.1:9");
  EXPECT_EQ(framed.request->header("x-trailvex-session"), "ab");
  EXPECT_EQ(framed.request->body, "[17]");
  EXPECT_EQ(framed.used, 100u);
}

}  // namespace
}  // namespace trailvex
