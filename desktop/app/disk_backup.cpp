// Copies of the player's files that the app replaces, a few per file, in the data folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <tuple>

#include "disk.h"
#include "disk_testing.h"

namespace trailvex {

namespace {

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string stamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  const std::tm utc = utc_time(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

}  // namespace

fs::path backups_dir() { return data_dir() / "backups"; }

std::string backup_label(const fs::path& file) {
  std::vector<std::string> parts;
  for (const fs::path& part : file) parts.push_back(utf8(part));
  std::string name = utf8(file.filename());
  if (name.size() > 4 && name.ends_with(".lua")) name.resize(name.size() - 4);
  std::vector<std::string> words;
  auto wtf = std::find(parts.begin(), parts.end(), "WTF");
  if (wtf != parts.end() && wtf != parts.begin() && wtf + 1 != parts.end() &&
      *(wtf + 1) == "Account") {
    words.push_back(*(wtf - 1));
    for (auto it = wtf + 2; it + 1 < parts.end(); ++it)
      if (*it != "SavedVariables") words.push_back(*it);
  } else if (file.has_parent_path()) {
    words.push_back(utf8(file.parent_path().filename()));
  }
  words.push_back(name);
  std::string label;
  for (const std::string& word : words) label += (label.empty() ? "" : " ") + word;
  return label;
}

namespace {

// A kept copy of one label: its place in the order the app gave the copies, and its path.
struct Kept {
  std::uint64_t sequence;  // 0 for a copy named before copies were numbered
  std::string stamp;
  fs::path path;
  bool operator<(const Kept& other) const {
    return std::tie(sequence, stamp) < std::tie(other.sequence, other.stamp);
  }
};

// The copy `name` in the folder, when it is one of `label`'s: "<label> <n> <stamp>.lua", or
// "<label> <stamp>.lua" as the first copies were named.
std::optional<Kept> kept_copy(const std::string& name, const std::string& label,
                              const fs::path& path) {
  const size_t STAMP = 23;
  if (!name.starts_with(label + " ") || !name.ends_with(".lua")) return std::nullopt;
  std::string rest = name.substr(label.size() + 1, name.size() - label.size() - 1 - 4);
  if (rest.size() == STAMP) return Kept{0, rest, path};
  size_t space = rest.find(' ');
  if (space == std::string::npos || space == 0 || space > 18 || rest.size() - space - 1 != STAMP)
    return std::nullopt;
  std::uint64_t sequence = 0;
  for (size_t i = 0; i < space; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    sequence = sequence * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  }
  return Kept{sequence, rest.substr(space + 1), path};
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  try {
    return read_file(a) == read_file(b);
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// Copies are numbered and pruned one at a time within the process.
std::mutex backups_mutex;

}  // namespace

namespace {

// The copies of `label` in `dir`, oldest first, and the temporary files of copies cut short.
std::vector<Kept> copies_of(const fs::path& dir, const std::string& label,
                            std::vector<fs::path>* leftovers = nullptr) {
  std::vector<Kept> kept;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::string name = utf8(it->path().filename());
    if (leftovers && name.ends_with(".tvx-copy")) leftovers->push_back(it->path());
    if (std::optional<Kept> copy = kept_copy(name, label, it->path())) kept.push_back(*copy);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::vector<KeptCopy> kept_copies(const fs::path& file, std::optional<fs::path> folder) {
  std::vector<KeptCopy> out;
  std::vector<Kept> kept = copies_of(folder ? *folder : backups_dir(), backup_label(file));
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::error_code error;
    if (fs::is_regular_file(it->path, error)) out.push_back(KeptCopy{it->path, it->stamp});
  }
  return out;
}

std::optional<fs::path> keep_backup(const fs::path& file, std::optional<fs::path> folder,
                                    std::optional<fs::path> spare) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  fs::path dir = folder ? *folder : backups_dir();
  const std::string label = backup_label(file);
  std::lock_guard lock(backups_mutex);
  disk().make_folder(dir);

  // Copies are ordered by the number the app gives each one, never by the clock (which may
  // have been set back); a copy that a crash cut short left only its temporary file.
  std::vector<fs::path> leftovers;
  std::vector<Kept> kept = copies_of(dir, label, &leftovers);
  for (const fs::path& leftover : leftovers) disk().remove(leftover);
  // A file kept already as it is now is not kept again: a clear that the game keeps refusing
  // must not push the older copies out.
  if (!kept.empty() && same_bytes(file, kept.back().path)) return kept.back().path;

  std::uint64_t sequence = kept.empty() ? 1 : kept.back().sequence + 1;
  fs::path copy;
  do {
    copy = dir / utf8_path(label + " " + std::to_string(sequence++) + " " + stamp_now() + ".lua");
  } while (fs::exists(fs::symlink_status(copy, error)));
  copy_keeping_attributes(file, copy);
  kept.push_back(Kept{sequence, "", copy});

  // The newest copies stay; the one just made is the newest of all.
  if (spare) std::erase_if(kept, [&](const Kept& k) { return k.path == *spare; });
  for (size_t i = 0; i + BACKUPS_KEPT < kept.size(); ++i) disk().remove(kept[i].path);
  return copy;
}

}  // namespace trailvex
