// Fuzzes what the HTTP client reads itself of a server's answer: the lines of its head
// (http::head_line, fed line by line as libcurl hands them over), and the address rules a
// redirect's target is held to (http::local, https_or_loopback). Input: an address, a line
// break, then the head's lines.
// - a head holds a status of at most three digits, and headers whose names are lower case
//   without a colon and whose values have no surrounding blanks; header() finds the first;
// - a status line starts the head afresh;
// - a loopback address is http on 127.0.0.1 or localhost, and an address allowed at all is
//   https or loopback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string url(input.substr(0, newline));
  if (url.find('\0') == std::string::npos) {
    const bool local = http::local(url);
    if (local && url.rfind("http://", 0) != 0) std::abort();
    if (https_or_loopback(url) != (url.rfind("https://", 0) == 0 || local)) std::abort();
  }
  if (newline == std::string_view::npos) return 0;
  input.remove_prefix(newline + 1);

  HttpHead head;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::size_t before = head.headers.size();
    http::head_line(line, head);
    if (line.rfind("HTTP/", 0) == 0) {
      if (!head.headers.empty()) std::abort();
    } else if (head.headers.size() > before + 1) {
      std::abort();
    }
    if (head.status < -99 || head.status > 999) std::abort();
  }
  for (const auto& [name, value] : head.headers) {
    if (name.find(':') != std::string::npos) std::abort();
    for (char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) std::abort();
  }
  // header() gives the first header of a name, in any letter case.
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    const auto& [name, value] = head.headers[i];
    bool first = true;
    for (std::size_t k = 0; k < i; ++k) first = first && head.headers[k].first != name;
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (first && (head.header(name) != value || head.header(upper) != value)) std::abort();
  }
  return 0;
}
