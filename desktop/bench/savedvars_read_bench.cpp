// Our side of the saved-file benchmark (uploads_saved_bench runs it), in a process that holds
// nothing else, as lua5.4 does:
//   savedvars_read_bench --read FILE ROWS    read the file with read_saved_path
//   savedvars_read_bench --bytes FILE ROWS   read the file's bytes and read_saved_file them
//   savedvars_read_bench --clear FILE ROWS   a clear as the uploader makes it (below)
// Exits 0 when the records hold ROWS rows.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "savedvars.h"
#include "disk.h"
#include "system.h"

using namespace trailvex;
using namespace trailvex::savedvars;

namespace {

const std::string RECORDS = "TrailvexRecords";

Saved read_bytes(const std::string& path) { return read_saved_file(read_file(path)); }

std::size_t rows_of(const Saved& saved) {
  return saved.values.at(RECORDS).as_map().find("rows")->as_list().size();
}

// A clear as the uploader makes it: the held rows (the first half) leave the records in place,
// the text outside the records' span stays byte for byte, the new text is read again and
// compared, written to a temporary file, synced and renamed over the file.
void clear_half(const std::string& file, std::size_t rows) {
  const std::string bytes = read_file(file);
  Saved saved = read_saved_file(bytes);
  Value& records = saved.values.at(RECORDS);
  for (auto& [k, v] : records.as_map().entries)
    if (k.as_string() == "rows")
      v.as_list().erase(v.as_list().begin(),
                        v.as_list().begin() + static_cast<std::ptrdiff_t>(rows / 2));
  const Span span = saved.spans.at(RECORDS);
  const std::string next = rewrite(bytes, span, RECORDS, records);
  Saved again = read_saved_file(next);
  for (const auto& [name, value] : saved.values)
    if (!same(again.values.at(name), value)) std::exit(3);
  write_atomic(file + ".out", next, ".tvx-tmp");
  if (rows_of(again) != rows - rows / 2) std::exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: savedvars_read_bench --read|--bytes|--clear FILE ROWS\n");
    return 1;
  }
  const std::string mode = argv[1];
  const std::size_t rows = std::stoul(argv[3]);
  if (mode == "--read") return rows_of(read_saved_path(argv[2])) == rows ? 0 : 2;
  if (mode == "--bytes") return rows_of(read_bytes(argv[2])) == rows ? 0 : 2;
  if (mode == "--clear") {
    clear_half(argv[2], rows);
    return 0;
  }
  return 1;
}
