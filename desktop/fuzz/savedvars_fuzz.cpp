// The saved-file reader on any bytes, then the writer's round trip and the uploader's rewrite:
// - the bytes read as a file (read_saved_file) give what the decoded text gives, with the
//   spans' byte offsets pointing into the bytes themselves;
// - every value the writer accepts reads back as the same value, written the same way;
// - an assignment's bytes replaced by the writer's text, everything around kept byte for byte,
//   read again (the uploader compares what that gives before it writes anything; here it
//   must only never crash);
// - bytes handed over to the read (kept, strings viewing them) give what the bytes in place give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "savedvars.h"

namespace {

// The writer's text of a value, or nothing for a value it cannot write.
std::string lua_or_empty(const trailvex::savedvars::Value& value) {
  try {
    return trailvex::savedvars::lua(value);
  } catch (const trailvex::Error&) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  using namespace trailvex::savedvars;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = decode_saved(bytes);
  Saved saved;
  try {
    saved = read_saved(text);
  } catch (const Error& e) {
    for (bool kept : {false, true}) {
      try {
        if (kept)
          read_saved_file(std::string(bytes));
        else
          read_saved_file(bytes);
      } catch (const Error& again) {
        if (std::string(e.what()) != again.what()) std::abort();
        continue;
      }
      std::abort();  // read_saved_file accepted what the decoded text fails on
    }
    return 0;
  }
  Saved file = read_saved_file(bytes);
  // Bytes handed over: the read keeps them and its strings view them, to the same result.
  Saved kept = read_saved_file(std::string(bytes));
  if (file.values.size() != saved.values.size()) std::abort();
  if (kept.values.size() != saved.values.size()) std::abort();
  for (const auto& [name, value] : saved.values) {
    const Span& span = file.spans.at(name);
    const Span& kept_span = kept.spans.at(name);
    if (kept_span.start != span.start || kept_span.end != span.end ||
        kept_span.byte_start != span.byte_start || kept_span.byte_end != span.byte_end ||
        kept_span.valid_utf8 != span.valid_utf8)
      std::abort();
    if (!same(kept.values.at(name), value) ||
        lua_or_empty(kept.values.at(name)) != lua_or_empty(value))
      std::abort();
    const Span& decoded = saved.spans.at(name);
    if (span.start != decoded.start || span.end != decoded.end) std::abort();
    if (span.byte_start > span.byte_end || span.byte_end > bytes.size()) std::abort();
    std::string_view cut = bytes.substr(span.byte_start, span.byte_end - span.byte_start);
    if (span.valid_utf8 != valid_utf8(cut)) std::abort();
    if (!same(file.values.at(name), value)) std::abort();
  }
  for (const auto& [name, value] : saved.values) {
    std::string written;
    try {
      written = lua(value);
    } catch (const Error&) {
      continue;  // a list holding a nil
    }
    Saved again = read_saved(name + " = " + written);
    if (!same(again.values.at(name), value)) std::abort();
    if (lua(again.values.at(name)) != written) std::abort();

    // The uploader's rewrite of one assignment.
    const Span& span = file.spans.at(name);
    std::string next = std::string(bytes.substr(0, span.byte_start)) + name + " = " + written +
                       std::string(bytes.substr(span.byte_end));
    Saved rewritten;
    try {
      rewritten = read_saved_file(next);
    } catch (const Error&) {
      continue;  // the text around joins the new text into something else: the clear refuses
    }
    (void)rewritten;
  }
  return 0;
}
