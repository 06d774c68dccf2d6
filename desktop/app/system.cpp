// Platform facts and the app's file writers that are the same on every system.
#if __has_include("trailvex_paths.h")
#include "trailvex_paths.h"  // the tree's paths, in builds made from the tree
#endif
#include "system.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "system_json.h"
#include "system_layout.h"

namespace trailvex {

#if defined(TRAILVEX_BUILD) && defined(TRAILVEX_PUBLISHED)
// Finds where the program, its resources and its data live, and turns moments, code points and
// JSON into text. Whether STAMP holds a value is what packaged() reports, and that answer sends
// bundled(), bundled_bytes() and mac_bundle() either to the packaged files or to a developer
// copy's paths. WINDOWS and MAC are tested at run time, so all the branches are compiled on every
// system. The JSON writers share one error policy, and the lock wait and exit guard serve the
// process as a whole.
std::optional<BuildStamp> STAMP = BuildStamp{TRAILVEX_BUILD, TRAILVEX_PUBLISHED};
#else
std::optional<BuildStamp> STAMP;
#endif

std::optional<fs::path> RESOURCE_DIR;

fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The first byte's high bits tell the sequence length, and each later byte carries six bits under
// 0x80. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

fs::path data_dir() {
  if (WINDOWS) {
    std::optional<fs::path> local = environment_path("LOCALAPPDATA");
    return (local ? *local : home_dir()) / "TolvaneCoach";
  }
  if (MAC) return home_dir() / "Library" / "Application Support" / "TolvaneCoach";
  return home_dir() / ".tolvane-coach-app";
}

ordered_json stamp::current() {
  // Becomes a JSON null, not an empty object, so a reader can tell a developer copy from a stamped
  // build.
  if (!STAMP) return nullptr;
  ordered_json stamp = ordered_json::object();
  stamp["build"] = STAMP->build;
  stamp["published"] = STAMP->published;
  return stamp;
}

bool packaged() { return STAMP.has_value(); }

std::optional<fs::path> launcher_of(const fs::path& exe) {
  if (!WINDOWS) return std::nullopt;
  auto same = [](const fs::path& name, std::string_view want) {
    std::string text = name.string();
    return text.size() == want.size() &&
           std::equal(text.begin(), text.end(), want.begin(), [](char a, char b) {
             // std::tolower is undefined for negative values, which a plain char can hold for
             // bytes outside ASCII.
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  // The expected shape is root/VERSIONS/build/PROGRAM, with the launcher at root/PROGRAM. All
  // three names must fit before the disk is asked, so a program run from elsewhere is taken as its
  // own entry point.
  fs::path build = exe.parent_path(), versions = build.parent_path();
  if (!same(exe.filename(), layout::PROGRAM) || !same(versions.filename(), layout::VERSIONS) ||
      !layout::valid_build(build.filename().string()))
    return std::nullopt;
  fs::path launcher = versions.parent_path() / std::string(layout::PROGRAM);
  if (!files::file(launcher)) return std::nullopt;
  return launcher;
}

fs::path entry_point() {
  fs::path exe = executable_path();
  return launcher_of(exe).value_or(exe);
}

fs::path resource_dir() {
  if (RESOURCE_DIR) return *RESOURCE_DIR;
  fs::path exe_dir = executable_path().parent_path();
  // Uses the launcher's folder when there is one, since the executable then sits two levels
  // deeper, in a folder named after its build.
  if (WINDOWS) return entry_point().parent_path();
  if (MAC) return exe_dir.parent_path() / "Resources";
  return exe_dir.parent_path() / "share" / "trailvex";
}

fs::path bundled(const std::string& name, const fs::path& dev_path) {
  return packaged() ? resource_dir() / name : dev_path;
}

std::string bundled_bytes(const std::string& name, const fs::path& dev_path) {
  // A packed copy wins over a file on disk. A developer copy skips this step and reads dev_path.
  if (packaged())
    if (std::optional<std::string> packed = packed_file(name)) return *packed;
  return read_file(bundled(name, dev_path));
}

fs::path source_dir() {
#ifdef TRAILVEX_SOURCE_DIR
  return fs::path(TRAILVEX_SOURCE_DIR);
#else
  return executable_path().parent_path();
#endif
}

std::optional<fs::path> mac_bundle() {
  if (!packaged() || !MAC) return std::nullopt;
  // Climbs from X.app/Contents/MacOS/program to X.app. Links are resolved first, because
  // parent_path() only cuts text.
  return fs::weakly_canonical(executable_path()).parent_path().parent_path().parent_path();
}

bool single_instance(double wait) {
  using clock = std::chrono::steady_clock;
  // A steady clock keeps the wait unaffected by changes to the system time. The lock is tried
  // before the deadline is checked, so a wait of 0 still makes one attempt; 0.7 tries at about 0,
  // 0.5 and 1.0 seconds.
  auto deadline = clock::now() +
                  std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(wait));
  while (true) {
    if (_try_lock()) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::mutex& exit_guard() {
  // Built on first use, which the language makes thread-safe, and every caller gets the same
  // mutex.
  static std::mutex guard;
  return guard;
}

// ---- JSON forms ----

namespace {

// Malformed UTF-8 in a string is written as U+FFFD; the library's default handler would throw from
// dump().
constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

// Recurses through containers to put a space after each comma and colon, which dump() leaves out
// on one line: {"a": [1, 2]} instead of {"a":[1,2]}.
void write_line(const ordered_json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped as a JSON value so that it gets the same quoting and ASCII escaping as
      // any string.
      out += ordered_json(it.key()).dump(-1, ' ', true, kReplace);
      out += ": ";
      write_line(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_line(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, kReplace);
  }
}

}  // namespace

std::string json_indented(const ordered_json& value) { return value.dump(1, ' ', true, kReplace); }

std::string json_line(const ordered_json& value) {
  std::string out;
  write_line(value, out);
  return out;
}

std::string json_compact(const ordered_json& value) { return value.dump(-1, ' ', true, kReplace); }

std::optional<ordered_json> parse_json(std::string_view text) {
  // The final false turns exceptions off, so bad text yields a discarded value. The valid text
  // "null" still returns a value, one holding JSON null.
  auto parsed = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string utc_text(std::chrono::system_clock::time_point moment, bool millis) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below is never negative:
  // one millisecond before the epoch gives 1969-12-31 and 23:59:59.999.
  const auto at = floor<milliseconds>(moment);
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  if (millis) {
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(time.subseconds().count()));
    out += text;
  }
  return out + "Z";
}

}  // namespace trailvex
