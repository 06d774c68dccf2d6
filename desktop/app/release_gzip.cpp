// gzip bodies (uploads are sent gzip-encoded) with zlib.
#include <zlib.h>

#include <array>
#include <cstdint>

#include "release_codec.h"

namespace trailvex {

// Compresses and inflates gzip data held wholly in memory, each call with a zlib stream of its
// own, so the two directions share no state.
std::string gzip(std::string_view data, int level) {
  z_stream z{};
  // 31 is the largest window, 15 bits, plus 16, which asks zlib for a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip could not start");
  // Sized by deflateBound so that the single Z_FINISH call below can end the stream; anything but
  // Z_STREAM_END is then a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

std::string gunzip(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) throw std::runtime_error("gunzip could not start");
  std::string out;
  std::array<char, 65536> chunk{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // All input used with room left and no end of stream: the stream was cut short.
    bool cut = rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    // When the input ends just as the chunk fills, `cut` is false and the next inflate call,
    // making no progress, returns Z_BUF_ERROR, which lands here, as does empty input.
    if ((rc != Z_OK && rc != Z_STREAM_END) || cut) {
      inflateEnd(&z);
      throw GzipError("not a whole gzip stream", false);
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
    // Checked after each chunk, so inflating stops soon after the limit; exactly `limit` bytes
    // still pass.
    if (out.size() > limit) {
      inflateEnd(&z);
      throw GzipError("the gzip stream inflates past its limit", true);
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace trailvex
