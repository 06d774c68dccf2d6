// Install roots inside Wine prefixes: where Wine, Lutris, Steam's Proton and Bottles keep
// their prefixes, the game's usual places in a prefix, and the install paths its registry
// file names. Plain path and text logic, so it builds and is tested on every system.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "games.h"
#include "games_testing.h"

namespace trailvex {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// The entries of a folder by name, at most WINE_LISTING_LIMIT of them; none when it cannot be
// listed.
std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end && entries.size() < WINE_LISTING_LIMIT; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

// ---- system.reg text ----

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads Wine's escaped text from `line` at `pos` up to the unescaped `end` character, which it
// consumes. Wine writes each UTF-16 unit above 127 as "\x" and up to four hex digits, control
// characters as C or octal escapes, and a backslash before "\" and the delimiters. Nothing
// when the line ends first.
std::optional<std::string> unescape(std::string_view line, size_t& pos, char end) {
  std::u16string units;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == end) {
      std::string out;
      for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
          u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          u = 0xFFFD;
        }
        append_utf8(out, u);
      }
      return out;
    }
    if (c != '\\' || pos >= line.size()) {
      // Bytes above 127 do not occur in Wine's files; taken as Latin-1 if they do.
      units += static_cast<char16_t>(static_cast<unsigned char>(c));
      continue;
    }
    char e = line[pos++];
    switch (e) {
      case 'a': units += u'\a'; break;
      case 'b': units += u'\b'; break;
      case 'e': units += u'\x1b'; break;
      case 'f': units += u'\f'; break;
      case 'n': units += u'\n'; break;
      case 'r': units += u'\r'; break;
      case 't': units += u'\t'; break;
      case 'v': units += u'\v'; break;
      case 'x': {
        int value = 0, digits = 0;
        while (digits < 4 && pos < line.size() && hex_digit(line[pos]) >= 0) {
          value = value * 16 + hex_digit(line[pos++]);
          ++digits;
        }
        units += digits ? static_cast<char16_t>(value) : u'x';
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
            value = value * 8 + (line[pos++] - '0');
            ++digits;
          }
          units += static_cast<char16_t>(value);
        } else {
          units += static_cast<char16_t>(static_cast<unsigned char>(e));
        }
    }
  }
  return std::nullopt;
}

// The section headers of the game's install keys as Wine writes them in system.reg (each
// backslash doubled, nothing else escaped in these names), in the order they are read.
// Compared as raw text, since a registry file has thousands of headers and is read whenever
// the client is looked for.
const std::string_view INSTALL_KEYS[] = {
    "[Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft]",
    "[Software\\\\Blizzard Entertainment\\\\World of Warcraft]",
};

// A string value's data after "=": "text" (REG_SZ) or str(2):"text" (REG_EXPAND_SZ, kept
// unexpanded as the Windows reader does). Cut at the first NUL, as a C string reader sees it.
std::optional<std::string> string_data(std::string_view data) {
  if (data.starts_with("str(2):")) data.remove_prefix(7);
  if (!data.starts_with('"')) return std::nullopt;
  size_t pos = 1;
  std::optional<std::string> text = unescape(data, pos, '"');
  if (text) text->resize(std::min(text->size(), text->find('\0')));
  return text;
}

}  // namespace

std::vector<std::string> wine_registry_install_paths(std::string_view system_reg) {
  constexpr size_t KEYS = std::size(INSTALL_KEYS);
  std::optional<std::string> found[KEYS];
  size_t current = KEYS;  // the install key whose values follow; KEYS when none
  size_t start = 0;
  while (start < system_reg.size()) {
    size_t stop = std::min(system_reg.find('\n', start), system_reg.size());
    std::string_view line = system_reg.substr(start, stop - start);
    start = stop + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t pos = 1;
    if (line.starts_with('[')) {
      current = KEYS;
      for (size_t k = 0; k < KEYS; ++k)
        if (same_ignoring_case(line.substr(0, INSTALL_KEYS[k].size()), INSTALL_KEYS[k]))
          current = k;
    } else if (current < KEYS && !found[current] && line.starts_with('"')) {
      std::optional<std::string> name = unescape(line, pos, '"');
      if (!name || !same_ignoring_case(*name, "InstallPath") || pos >= line.size() ||
          line[pos] != '=')
        continue;
      found[current] = string_data(line.substr(pos + 1));
    }
  }
  std::vector<std::string> paths;
  for (const std::optional<std::string>& value : found)
    if (value && !value->empty()) paths.push_back(*value);
  return paths;
}

std::optional<fs::path> wine_path(const fs::path& prefix, std::string_view windows_path) {
  if (windows_path.size() < 2 || windows_path[1] != ':') return std::nullopt;
  char letter = ascii_lower(windows_path[0]);
  if (letter < 'a' || letter > 'z') return std::nullopt;
  std::string_view rest = windows_path.substr(2);
  if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return std::nullopt;  // "C:dir"

  std::optional<fs::path> where = resolved(prefix / "dosdevices" / std::string{letter, ':'});
  if (!where && letter == 'c') where = resolved(prefix / "drive_c");
  if (!where || !is_folder(*where)) return std::nullopt;
  fs::path path = *where;
  while (!rest.empty()) {
    size_t cut = std::min(rest.find_first_of("\\/"), rest.size());
    std::string_view part = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;  // never names a place outside the drive
    fs::path exact = path / utf8_path(part);
    std::error_code ec;
    if (fs::exists(exact, ec)) {
      path = exact;
      continue;
    }
    std::optional<fs::path> match;
    for (const fs::path& entry : listing(path)) {
      std::u8string name = entry.filename().u8string();
      if (same_ignoring_case(
              std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), part)) {
        match = entry;
        break;
      }
    }
    if (!match) return std::nullopt;
    path = *match;
  }
  return resolved(path);
}

std::vector<fs::path> wine_roots(const fs::path& prefix) {
  std::vector<fs::path> roots;
  auto add = [&](const std::optional<fs::path>& root) {
    if (root && is_folder(*root)) roots.push_back(*root);
  };
  for (const char* program_files : {"Program Files (x86)", "Program Files"})
    add(resolved(prefix / "drive_c" / program_files / "World of Warcraft"));

  fs::path file = prefix / "system.reg";
  std::error_code ec;
  uintmax_t size = fs::file_size(file, ec);
  if (ec || size > WINE_REGISTRY_LIMIT) return roots;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return roots;
  for (const std::string& value : wine_registry_install_paths(text))
    add(wine_path(prefix, registry_root(value)));
  return roots;
}

WineEnvironment wine_environment() {
  WineEnvironment env{home_dir(), std::nullopt};
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix && *prefix) env.wineprefix = utf8_path(prefix);
  return env;
}

std::vector<fs::path> wine_prefixes(const WineEnvironment& env) {
  const fs::path& home = env.home;
  std::vector<fs::path> candidates;
  if (env.wineprefix) candidates.push_back(*env.wineprefix);
  candidates.push_back(home / ".wine");
  for (const fs::path& game : listing(home / "Games")) candidates.push_back(game);
  for (const fs::path& steam :
       {home / ".steam" / "steam", home / ".local" / "share" / "Steam",
        home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"}) {
    for (const fs::path& id : listing(steam / "steamapps" / "compatdata"))
      candidates.push_back(id / "pfx");
  }
  for (const fs::path& bottles :
       {home / ".local" / "share" / "bottles" / "bottles",
        home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles"}) {
    for (const fs::path& bottle : listing(bottles)) candidates.push_back(bottle);
  }

  std::vector<fs::path> prefixes;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    if (prefixes.size() >= WINE_PREFIX_LIMIT) break;
    if (!is_folder(candidate / "drive_c")) continue;
    std::optional<fs::path> real = resolved(candidate);
    if (real && seen.insert(*real).second) prefixes.push_back(*real);
  }
  return prefixes;
}

}  // namespace trailvex
