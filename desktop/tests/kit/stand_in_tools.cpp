/*
 * Puts a shell script for each named tool in a folder ahead of the old PATH, so a program started
 * by name leaves its arguments in a file, which args() waits for and splits.
 */
#include "kit/stand_in_tools.h"

#include <cstdlib>
#include <filesystem>

#include "kit/checks.h"

namespace trailvex::testing {

namespace fs = std::filesystem;

StandInTools::StandInTools(const std::vector<std::string>& tools) {
  fs::create_directories(dir_ / "bin");
  for (const std::string& tool : tools) {
    // The arguments NUL-separated, written beside and renamed into place whole.
    const std::string given = (dir_ / tool).string();
    const fs::path script = dir_ / "bin" / tool;
    write_text(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + given + ".tmp\"\nmv \"" + given +
                           ".tmp\" \"" + given + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  path_.emplace("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::optional<std::vector<std::string>> StandInTools::args(const std::string& tool,
                                                           double seconds) {
  const fs::path file = dir_ / tool;
  // The script renames its finished file into place, so existence alone means the arguments are
  // complete.
  if (!eventually([&] { return fs::exists(file); }, seconds)) return std::nullopt;
  const std::string data = read_text(file);
  std::vector<std::string> out;
  size_t start = 0;
  // Each NUL ends one argument, so spaces and line breaks inside survive: "a\0b c\0" gives "a" and
  // "b c".
  for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(data.substr(start, end - start));
  return out;
}

}  // namespace trailvex::testing
