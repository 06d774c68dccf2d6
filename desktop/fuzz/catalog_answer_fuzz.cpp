// Fuzzes the reading of the companion server's catalog answer, through the cache it is kept in
// (catalog.json): the app reads the cache with the same reader as a fresh answer, and a
// cached answer is one the server sent earlier.
// - any bytes give a catalog (the built-in one when they hold no package list), never a throw;
// - no row is the app itself, every row has a status, and a row the app may install names a
//   package of its own registry;
// - the answer as the cache stores it reads back to the same rows and the same member value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog.h"
#include "fuzz_folder.h"
#include "release_registry.h"

namespace {

const fuzz::Folder& folder() {
  static const fuzz::Folder made("trailvex-catalog-fuzz");
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  const fs::path file =
      folder().file("catalog.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const Catalog catalog{std::optional<fs::path>(file)};
  const std::vector<CatalogEntry> rows = catalog.entries();
  for (const CatalogEntry& row : rows) {
    if (is_app_package(row.id) || row.status.empty()) std::abort();
    if (row.installable() && !find_package(row.id)) std::abort();
    if (catalog.installable(row.id) && !find_package(row.id)) std::abort();
    if (!catalog.installable(row.id) && !catalog.locked_reason(row.id)) std::abort();
  }
  folder().file("catalog.json", json_line(*catalog.data()));
  const Catalog again{std::optional<fs::path>(file)};
  if (again.entries() != rows || again.member() != catalog.member()) std::abort();
  return 0;
}
