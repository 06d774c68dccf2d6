// Digests and encodings of the release unit: SHA-256, gzip bodies and strict base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trailvex {

// SHA-256 as 64 lower-case hex characters.
std::string sha256(std::string_view data);

// gzip bodies.
// A gzip stream of `data` at that zlib level.
std::string gzip(std::string_view data, int level = 9);
// A gzip stream that cannot be inflated whole within the limit; `too_large` tells the limit
// from a broken or cut stream.
struct GzipError : std::runtime_error {
  GzipError(const std::string& what, bool too_large)
      : std::runtime_error(what), too_large(too_large) {}
  bool too_large;
};
// Inflates one whole gzip stream, never holding more than `limit` bytes of output.
std::string gunzip(std::string_view data, std::size_t limit = SIZE_MAX);

// Strict standard base64 (only the 64 characters, correct padding, nothing after it);
// nothing when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace trailvex
