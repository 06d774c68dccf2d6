// The newest build the app has verified per package and channel, kept across restarts, so that
// a source that offers an older build than it did before is noticed.
#include <filesystem>

#include "service.h"
#include "disk.h"

namespace trailvex {

SeenBuilds::SeenBuilds(std::optional<fs::path> file) : file_(std::move(file)) {
  if (!file_) return;
  std::error_code error;
  if (!fs::is_regular_file(*file_, error)) return;
  std::optional<ordered_json> json;
  try {
    json = parse_json(read_file(*file_));
  } catch (const fs::filesystem_error&) {
    return;  // unreadable: the installed builds still stand for what was seen
  }
  if (!json || !json->is_object()) return;
  for (const auto& [package, channels] : json->items()) {
    if (!channels.is_object()) continue;
    for (const auto& [channel, published] : channels.items())
      if (published.is_string()) newest_[package][channel] = published.get<std::string>();
  }
}

std::string SeenBuilds::newest(const std::string& package, const std::string& channel) const {
  const auto it = newest_.find(package);
  if (it == newest_.end()) return "";
  const auto at = it->second.find(channel);
  return at == it->second.end() ? "" : at->second;
}

void SeenBuilds::saw(const std::string& package, const std::string& channel,
                     const std::string& published) {
  std::string& held = newest_[package][channel];
  if (published <= held && !(unsaved_ && file_)) return;
  if (published > held) held = published;
  if (!file_) return;
  ordered_json json = ordered_json::object();
  for (const auto& [name, channels] : newest_) {
    ordered_json by_channel = ordered_json::object();
    for (const auto& [which, time] : channels) by_channel[which] = time;
    json[name] = std::move(by_channel);
  }
  try {
    write_atomic(*file_, json_indented(json));
    unsaved_ = false;
  } catch (const fs::filesystem_error&) {
    unsaved_ = true;  // held in memory for this run; the next sighting writes it again
  }
}

}  // namespace trailvex
