// Desktop integration that is the same on every system: the game test, the process-list
// parsers, the launch arguments and the texts of the start-at-login entries and of a macOS
// notification script.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <random>

#include "system.h"
#include "desktop.h"
#include "desktop_testing.h"
#include "disk.h"

namespace trailvex {

// Names the launch agent file, the label inside it and the autostart file. Starting at login is
// recognised by these file names, so with another value here an entry already on disk would no
// longer be found or removed.
const std::string APP_ID = "app.trailvex.companion";
const std::string RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string RUN_NAME = "TolvaneCoachCompanion";
const std::string UNINSTALL_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Trailvex";

std::string display_version(const BuildStamp& stamp) {
  // YYYY-MM-DDTHH:MM:SSZ -> YYYY.MM.DD.HHMM; a stamp of another form is shown as it stands.
  const std::string& p = stamp.published;
  std::string label = p;
  // The length test comes first, so the indexing and the `substr` calls stay inside the text. Only
  // the separators are checked, not the digits. The seconds are dropped: "2026-12-01T09:30:45Z"
  // gives "2026.12.01.0930".
  if (p.size() == 20 && p[4] == '-' && p[7] == '-' && p[10] == 'T' && p[13] == ':')
    label = p.substr(0, 4) + "." + p.substr(5, 2) + "." + p.substr(8, 2) + "." + p.substr(11, 2) +
            p.substr(14, 2);
  return label + " (" + stamp.build + ")";
}
// Compared with the program's last path component exactly, case included. For these programs
// `command_names` also looks through the arguments, where the Windows program is named.
const std::vector<std::string> WINE_LOADERS = {"wine", "wine64", "wine-preloader",
                                               "wine64-preloader"};

namespace {

// Changes A to Z only and leaves other bytes alone, so UTF-8 names stay intact and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines split at "\n", "\r\n" or "\r"; a final line ending does not start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Steps over "\r\n" as one ending, so "a\r\nb" gives two lines and not an empty one between
    // them. Blank lines inside the text are kept as empty views.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// `text` with the characters markup reserves written as references, the apostrophe as
// `apostrophe`: XML's "&apos;" (the launch agent's property list) or "&#39;", which every HTML
// reader knows (the hand-off page).
std::string markup_escaped(std::string_view text, std::string_view apostrophe) {
  std::string out;
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}

// Decodes one UTF-8 character at `i`, advancing `i`. Gives U+FFFD for a malformed, overlong
// or surrogate sequence and skips one byte in that case.
char32_t next_char(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t len = lead >= 0xF0 && lead <= 0xF4  ? 4
               : lead >= 0xE0                ? 3
               : lead >= 0xC2 && lead < 0xE0 ? 2
                                             : 0;
  // Also catches a character cut off at the end of the text, before the loop below could read past
  // it.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t cp = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    // Only the first byte is skipped, so a good character that follows a broken start is still
    // read on the next call.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. E0 80 AF decodes to 0x2F,
  // below 0x800, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

// Takes a bare program name or a full path. The second test searches the whole text, so a folder
// or bundle name in a macOS path is enough; the first needs the name itself to start with "wow",
// in either case.
bool is_game(std::string_view name) {
  std::string lower = ascii_lower(name);
  return (lower.starts_with("wow") && lower.ends_with(".exe")) ||
         lower.find("world of warcraft") != std::string::npos;
}

// Keeps the first quoted field: `"Wow.exe","4312","Console"` is cut at the first `","` and
// stripped of its quotes, leaving Wow.exe. A line without that separator is used whole.
std::string parse_tasklist_line(std::string_view line) {
  std::string_view first = line.substr(0, std::min(line.find("\",\""), line.size()));
  while (!first.empty() && first.front() == '"') first.remove_prefix(1);
  while (!first.empty() && first.back() == '"') first.remove_suffix(1);
  return std::string(first);
}

// Gives one name per line, blank lines included; an empty name does not pass `is_game`.
std::vector<std::string> parse_process_list(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : lines_of(output))
    names.push_back(WINDOWS ? parse_tasklist_line(line) : std::string(trimmed(line)));
  return names;
}

// Collects the names one process may be known by, without empty or repeated ones. With the
// arguments "/usr/bin/wine64-preloader" and "C:\Games\Wow.exe" and the `comm` "Wow.exe", the
// result is "wine64-preloader" and "Wow.exe". Both kinds of slash separate components, because a
// Wine process mixes both path styles.
std::vector<std::string> command_names(const std::vector<std::string>& argv,
                                       std::string_view comm) {
  auto last_component = [](std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
  };
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  std::string program = argv.empty() ? std::string() : last_component(argv[0]);
  add(program);
  add(std::string(comm));
  if (std::find(WINE_LOADERS.begin(), WINE_LOADERS.end(), program) != WINE_LOADERS.end()) {
    for (size_t i = 1; i < argv.size(); ++i)
      if (ascii_lower(argv[i]).ends_with(".exe")) add(last_component(argv[i]));
  }
  return names;
}

bool game_running() {
  std::vector<std::string> names = process_names();
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_game(n); });
}

std::vector<std::string> launch_args() {
  if (packaged() || WINDOWS) {
    // A Windows developer copy has no windowless runner for its shell launch script; its
    // built executable is already a windowed program, so the entry starts that directly.
    // Under the launcher the entry names the launcher, which no update replaces.
    return {entry_point().string(), "--background"};
  }
  // The script is handed to bash as an argument, so it needs no execute permission of its own.
  return {"/bin/bash", (source_dir() / "desktop" / "trailvex").string(), "--background"};
}

fs::path launch_agent() { return home_dir() / "Library" / "LaunchAgents" / (APP_ID + ".plist"); }

// Joins the arguments into the single string a Run value holds. Whatever does not start with "--"
// is quoted, so a program path with spaces stays one argument.
std::string run_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (arg.starts_with("--"))
      line += arg;
    else
      line += '"' + arg + '"';
  }
  return line;
}

std::string launch_agent_plist(const std::vector<std::string>& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" +
      markup_escaped(APP_ID, "&apos;") +
      "</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  // Each argument is an element of its own and launchd uses no shell, so spaces need no quoting;
  // only XML's reserved characters are escaped.
  for (const std::string& arg : args)
    out += "\t\t<string>" + markup_escaped(arg, "&apos;") + "</string>\n";
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

fs::path autostart_entry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config, as a relative one would
  // depend on the folder the app was started from.
  fs::path base =
      config && fs::path(config).is_absolute() ? fs::path(config) : home_dir() / ".config";
  return base / "autostart" / (APP_ID + ".desktop");
}

// Works in two layers: first the quoting of the Exec line, then the escapes of a desktop entry's
// text values. A reader undoes them in the opposite order, so the two loops cannot be swapped or
// merged carelessly.
std::string desktop_exec(const std::vector<std::string>& args) {
  static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument is quoted too, or it would vanish from the line.
    bool quoted = arg.empty() || arg.find_first_of(RESERVED) != std::string::npos;
    if (quoted) line += '"';
    for (char c : arg) {
      // A single "%" starts a field code in Exec, so "100%" is written as "100%%", quoted or not.
      if (c == '%') line += '%';
      if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      line += c;
    }
    if (quoted) line += '"';
  }
  // The escapes of every text value in a desktop entry, undone before the quoting above.
  std::string value;
  // Doubles the backslashes the quoting has just added: the argument `a$b` becomes `"a\$b"` above
  // and `"a\\$b"` here, and a backslash in an argument ends up as four.
  for (char c : line) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// Writes no Hidden key, so `desktop_entry_enabled` reads a freshly written entry as on.
std::string autostart_desktop_entry(const std::vector<std::string>& args) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Trailvex\n"
         "Comment=Keeps the Tolvane addons current\n"
         "Exec=" +
         desktop_exec(args) +
         "\n"
         "Terminal=false\n";
}

// Off when the [Desktop Entry] group is missing or any line in it sets Hidden to exactly "true".
// The same key in another group is ignored, and spaces around the "=" do not matter.
bool desktop_entry_enabled(std::string_view text) {
  bool in_entry = false, has_entry = false;
  for (std::string_view line : lines_of(text)) {
    line = trimmed(line);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      has_entry = has_entry || in_entry;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    if (trimmed(line.substr(0, eq)) == "Hidden" && trimmed(line.substr(eq + 1)) == "true")
      return false;
  }
  return has_entry;
}

// AppleScript string literals know only the escapes \" \\ \n \r \t (a JSON \u escape would
// be read as text or refused), so characters outside ASCII are passed as UTF-8, which
// osascript reads from its argument. Nothing but an unescaped quote ends the literal.
std::string applescript_literal(std::string_view text) {
  std::string out = "\"";
  // `next_char` moves `i` on by at least one byte on every call, so the loop ends for malformed
  // input too.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_char(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters and the Unicode line and paragraph separators have no escape here and
        // become spaces. This includes NUL, which would otherwise cut the script short as a
        // process argument.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
          out += ' ';
        else
          append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string notification_script(const std::string& title, const std::string& text) {
  return "display notification " + applescript_literal(text) + " with title " +
         applescript_literal(title);
}

// ---- Desktop entries and MIME lists ----

std::optional<std::string> ini_value(std::string_view text, std::string_view group,
                                     std::string_view key) {
  bool in_group = false;
  for (std::string_view line : lines_of(text)) {
    line = trimmed(line);
    if (line.starts_with('[')) {
      // The length is compared as well, so "[Desktop Entry Extra]" does not match the group
      // "Desktop Entry". The first matching key wins, and a key with nothing after its "=" gives
      // an empty string, not nothing.
      in_group = line.size() == group.size() + 2 && line.substr(1, group.size()) == group &&
                 line.back() == ']';
      continue;
    }
    size_t eq = line.find('=');
    if (in_group && eq != std::string_view::npos && trimmed(line.substr(0, eq)) == key)
      return std::string(trimmed(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// Splits at spaces and tabs outside double quotes; a backslash escapes the next character only
// inside them. Quoted and plain parts that touch form one word: `a"b c"d` gives `ab cd`. Field
// codes such as %u stay in as words, and an unclosed quote runs to the end.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      // Set by an opening quote as well, so `""` counts as an empty word.
      in_word = true;
      if (c == '"')
        quoted = true;
      else
        word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// ---- Hand-off files ----

namespace {

// Guards `handoffs` only. It is not recursive, so `clear_handoffs` and `forget_handoff` must not
// be called while it is held.
std::mutex handoffs_mutex;
std::map<std::string, fs::path> handoffs;  // address -> its file, made by this process

// Must match the names `write_handoff` makes; other files in the folder are left alone by
// `clear_handoffs`.
bool is_handoff(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.starts_with("open-") && name.ends_with(".html");
}

}  // namespace

fs::path handoff_dir() { return data_dir() / "open"; }

std::string handoff_page(const std::string& url) {
  // The address stands inside quoted attributes, so its "&" and quotes must be references; the
  // browser turns them back. The link serves when the refresh is not followed.
  const std::string address = markup_escaped(url, "&#39;");
  return "<!doctype html><html lang=en><meta charset=utf-8><title>Trailvex</title>"
         "<meta name=referrer content=no-referrer>"
         "<meta http-equiv=refresh content=\"0;url=" +
         address + "\"><p><a href=\"" + address + "\">Open Trailvex</a></p></html>";
}

fs::path write_handoff(const std::string& url) {
  clear_handoffs(HANDOFF_WITHIN);
  std::random_device random;
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name = "open-";
  for (int i = 0; i < 16; ++i) name += DIGITS[random() % 16];
  const fs::path folder = handoff_dir(), file = folder / (name + ".html");
  Disk& d = disk();
  d.make_folder(folder);
  // Set on every call, so a folder that already existed with wider permissions is narrowed too.
  d.set_mode(folder, fs::perms::owner_all);
  // Made empty and private before the address is written into it.
  d.write(file, "");
  d.set_mode(file, fs::perms::owner_read | fs::perms::owner_write);
  d.write(file, handoff_page(url));
  std::lock_guard lock(handoffs_mutex);
  // Recorded only after the file is complete. If a step above throws, the map has no entry, and a
  // file already made is left for `clear_handoffs` to find by its name.
  handoffs[url] = file;
  return file;
}

void forget_handoff(const std::string& url) {
  fs::path file;
  {
    std::lock_guard lock(handoffs_mutex);
    auto it = handoffs.find(url);
    if (it == handoffs.end()) return;
    file = it->second;
    // Taken out of the map under the lock and deleted from disk after it is released, so a slow
    // disk holds up no other thread. A second call for the same address finds nothing and returns.
    handoffs.erase(it);
  }
  try {
    disk().remove(file);
  } catch (...) {
    // Left for the next hand-off or start, which remove what is old.
  }
}

void clear_handoffs(double older_than) {
  std::error_code ec;
  const auto limit =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                             std::chrono::duration<double>(older_than));
  std::vector<fs::path> old;
  // A missing folder sets `ec` and the loop does not run. Files are only collected here and
  // removed afterwards, so the folder does not change while it is being walked.
  for (fs::directory_iterator it(handoff_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from `ec`, so one unreadable time does not end the walk.
    std::error_code time_ec;
    auto written = fs::last_write_time(it->path(), time_ec);
    // With 180, a file written 200 seconds ago goes and one written 60 seconds ago stays. A file
    // whose time cannot be read counts as old, and with 0 the time is not considered.
    if (is_handoff(it->path()) && (older_than <= 0 || time_ec || written < limit))
      old.push_back(it->path());
  }
  for (const fs::path& file : old) {
    try {
      disk().remove(file);
    } catch (...) {
      // Tried again next time.
    }
  }
  std::lock_guard lock(handoffs_mutex);
  // Drops the addresses of all collected files, including those whose removal failed; the next
  // sweep finds such files through the folder, not the map.
  std::erase_if(handoffs, [&](const auto& entry) {
    return std::find(old.begin(), old.end(), entry.second) != old.end();
  });
}

}  // namespace trailvex
