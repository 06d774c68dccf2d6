// Fuzzes the reader of the upload state file (uploads.json): any text gives a state whose
// every value is of its right kind, and a mended state is written back unchanged when read
// again (nothing is mended twice, nothing is lost on a save).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = trailvex::parse_json(text);
  const trailvex::ordered_json json =
      parsed && parsed->is_object() ? *parsed : trailvex::ordered_json::object();
  const auto state = trailvex::uploads::State::from_json(json);
  const std::string first = trailvex::json_indented(state.to_json());
  const auto again = trailvex::uploads::State::from_json(trailvex::ordered_json::parse(first));
  if (again.install != state.install || again.files.size() != state.files.size()) std::abort();
  if (trailvex::json_indented(again.to_json()) != first) std::abort();
  return 0;
}
