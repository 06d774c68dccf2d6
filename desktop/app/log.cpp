// The log file: masking, one-line form and rotation.
#include "log.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "disk.h"

namespace trailvex {

namespace {

std::mutex log_mutex;

bool secret_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

bool equal_folded(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// After a marker at `at`: where its value begins, or npos when what follows is not a value
// of it. A field ("token": "x", token=x, Authorization: x) needs a ':' or '='; the Bearer
// scheme needs a space.
size_t value_start(std::string_view text, size_t at, bool scheme) {
  size_t end = at;
  bool assigns = false, other = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == ':' || c == '=')
      assigns = true;
    else if (c == '"' || c == '\'')
      other = true;
    else if (c != ' ' && c != '\t')
      break;
  }
  if (end == at || end == text.size()) return std::string_view::npos;
  const bool fits = scheme ? !assigns && !other : assigns;
  return fits ? end : std::string_view::npos;
}

std::string one_line(std::string_view topic, std::string_view text) {
  std::string line =
      utc_text(std::chrono::system_clock::now(), true) + " " + std::string(topic) + ": ";
  for (char c : log_masked(text))
    line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return line + "\n";
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

}  // namespace

fs::path log_path() { return data_dir() / "trailvex.log"; }
fs::path older_log_path() { return data_dir() / "trailvex.1.log"; }

std::string log_masked(std::string_view text) {
  static constexpr std::string_view MARKERS[] = {"authorization", "bearer", "token"};
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    std::string_view found;
    for (std::string_view marker : MARKERS)
      if (equal_folded(text, at, marker)) found = marker;
    if (found.empty()) {
      out += text[at++];
      continue;
    }
    out.append(text.substr(at, found.size()));
    at += found.size();
    const size_t value = value_start(text, at, found == "bearer");
    if (value == std::string_view::npos) continue;
    out.append(text.substr(at, value - at));
    at = value;
    // "Authorization: Bearer x": the scheme stays and its value is hidden in the next round.
    if (found == "authorization" && equal_folded(text, at, "bearer")) continue;
    size_t end = at;
    while (end < text.size() && secret_char(text[end])) ++end;
    if (end > at) out += "[hidden]";
    at = end;
  }
  return out;
}

void log_line(std::string_view topic, std::string_view text) noexcept {
  try {
    const std::string line = one_line(topic, text);
    std::lock_guard lock(log_mutex);
    const fs::path file = log_path();
    Disk& d = disk();
    // The full log becomes the older one in one rename: until the next line is written the
    // older file alone holds it, and nothing is lost if the process ends between.
    if (size_of(file) + line.size() > LOG_LIMIT && fs::exists(file))
      d.rename(file, older_log_path());
    d.append(file, line);
  } catch (...) {
    // Dropped: a line that cannot be written is no reason to stop what it describes.
  }
}

void log_error(std::string_view topic, const Error& error) noexcept {
  try {
    std::string text = error.what();
    if (!error.server_code().empty()) text += " [code " + error.server_code() + "]";
    if (!error.detail().empty()) text += " [" + error.detail() + "]";
    log_line(topic, text);
  } catch (...) {
    // The line could not even be made (memory ran out): there is nowhere left to tell it.
  }
}

}  // namespace trailvex
