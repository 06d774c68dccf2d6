// Fuzzes what a program file is read as (system_image.h): the PE and ELF headers, the stamp
// section and the whole-program check the launcher makes. The seeds are a Windows image laid
// out as the linker lays one out, stamped, and a Linux program's first bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const trailvex::image::Facts facts = trailvex::image::inspect(bytes);
  if (facts.stamp) (void)trailvex::image::parse_stamp(*facts.stamp);
  // The launcher reads a program's first 64 KiB and its length.
  (void)trailvex::image::whole_windows_program(bytes.substr(0, 65536), size);
  (void)trailvex::image::whole_windows_program(bytes, size / 2);
  return 0;
}
