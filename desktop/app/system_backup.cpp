// Copies of the player's files that the app replaces, a few per file, in the data folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "system_disk.h"
#include "system_disk_testing.h"

namespace trailvex {

namespace {

// Copies a file into a backup folder under a name made of a label and a UTC stamp, then removes
// the oldest copies with that label. No index is kept: the name alone ties a copy to its source,
// so the label, the stamp and the name test in keep_backup() must change together. Paths are
// turned into UTF-8 first, so names are built and compared as the same bytes on every system.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Fixed-width, zero-padded fields make text order match time order. The result is 23 characters,
// as in "2026-12-01 09-30-00.123", with hyphens in the time because Windows file names cannot hold
// colons.
std::string stamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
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
  // For _retail_/WTF/Account/BOB/SavedVariables/Addon.lua the label is "_retail_ BOB Addon".
  // Character folders below the account are kept too, so equal file names from different
  // characters get different labels.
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

std::optional<fs::path> keep_backup(const fs::path& file, std::optional<fs::path> folder) {
  std::error_code error;
  // A missing file or a folder gives no backup and no error.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  fs::path dir = folder ? *folder : backups_dir();
  const std::string label = backup_label(file);
  disk().make_folder(dir);
  fs::path copy = dir / utf8_path(label + " " + stamp_now() + ".lua");
  copy_keeping_attributes(file, copy);

  // The stamps sort as text, so the newest copies are the last names. A copy that a crash
  // cut short left only its temporary file, which goes too.
  std::vector<fs::path> kept, leftovers;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::string name = utf8(it->path().filename());
    if (name.ends_with(".tvx-copy")) leftovers.push_back(it->path());
    // The exact length counts a space, the 23-character stamp and ".lua". Without it the label "A"
    // would also claim the copies labelled "A B" and prune them.
    if (name.size() == label.size() + 1 + 23 + 4 && name.starts_with(label + " ") &&
        name.ends_with(".lua"))
      kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end());
  // Adding to i instead of subtracting from size() avoids unsigned wrap-around when few copies
  // exist. With a limit of 5 and 7 copies, indexes 0 and 1 go.
  for (size_t i = 0; i + BACKUPS_KEPT < kept.size(); ++i) disk().remove(kept[i]);
  for (const fs::path& leftover : leftovers) disk().remove(leftover);
  return copy;
}

}  // namespace trailvex
