// Game client discovery. The registry read is the only platform part (games_win.cpp,
// games_posix.cpp); the rest is plain path logic driven by the run-time platform flags, with
// the Wine prefixes of systems other than Windows and macOS in games_wine.cpp.
#include "games.h"
#include "games_testing.h"

#include <algorithm>
#include <set>

namespace trailvex {

// Finds game clients in three steps: gather candidate install roots, keep those that exist, then
// list the client folders in each. `install_roots` does the first two, `clients` the third, and
// `choose` reduces the list to one folder or none. `games::pick` and `discover` both end in
// `choose`, so one rule decides for both.
const std::vector<std::string> DEFAULT_ROOTS = {
    "C:\\Program Files (x86)\\World of Warcraft",
    "C:\\Program Files\\World of Warcraft",
};
const std::vector<std::string> MAC_ROOTS = {
    "/Applications/World of Warcraft",
    "~/Applications/World of Warcraft",
};
const std::vector<std::string> ADDONS = {"Trailvex", "TolvaneCoachNext"};

namespace {

std::string utf8_text(const fs::path& path) {
  // `u8string` yields `char8_t` text, so the bytes are copied one by one into a plain string.
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_folder(const fs::path& path) {
  // The `error_code` overload makes a missing or unreadable path count as no folder instead of
  // throwing.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<fs::path> usual_roots() {
  std::vector<fs::path> roots;
  if (MAC) {
    for (const std::string& root : MAC_ROOTS) {
      // Dropping "~/" leaves a relative path; joining an absolute one would discard the home
      // folder.
      if (root.rfind("~/", 0) == 0)
        roots.push_back(home_dir() / utf8_path(root.substr(2)));
      else
        roots.push_back(utf8_path(root));
    }
  } else {
    for (const std::string& root : DEFAULT_ROOTS) roots.push_back(utf8_path(root));
  }
  return roots;
}

std::string registry_root(const std::string& install_path) {
  std::string path = install_path;
  while (!path.empty() && is_separator(path.back())) path.pop_back();
  size_t cut = path.find_last_of("\\/");
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  // "C:\Games\WoW\_retail_\" loses its last separator, its last component starts with "_", and the
  // result is "C:\Games\WoW". A path without such a component comes back as given, trailing
  // separators included.
  if (last.empty() || last[0] != '_') return install_path;
  if (cut == std::string::npos) return install_path;  // a bare "_name" has no parent to take
  std::string parent = path.substr(0, cut);
  // "C:\_retail_" names the drive's root folder, which needs its separator.
  if (parent.empty() || parent.back() == ':') parent += path[cut];
  return parent;
}

std::string root_key(const fs::path& root) {
  std::string key = utf8_text(root);
  // Only ASCII letters are lowered, so the bytes of multi-byte UTF-8 characters stay intact.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  while (!key.empty() && is_separator(key.back())) key.pop_back();
  return key;
}

std::vector<fs::path> install_roots(const RegistryReader& registry,
                                    const WineEnvironmentReader& wine) {
  std::vector<fs::path> candidates = usual_roots();
  // An empty `std::function` throws when called, so an empty reader just adds no candidates.
  if (WINDOWS && registry) {
    for (const std::string& value : registry())
      candidates.push_back(utf8_path(registry_root(value)));
  }
  if (!WINDOWS && !MAC && wine) {
    for (const fs::path& prefix : wine_prefixes(wine())) {
      std::vector<fs::path> roots = wine_roots(prefix);
      candidates.insert(candidates.end(), roots.begin(), roots.end());
    }
  }
  std::vector<fs::path> roots;
  std::set<std::string> seen;
  for (const fs::path& root : candidates) {
    if (!is_folder(root)) continue;
    // The first spelling wins: after "C:\WoW", a later "c:\wow\" has the same key and is dropped.
    if (seen.insert(root_key(root)).second) roots.push_back(root);
  }
  return roots;
}

std::vector<Client> clients(const std::optional<std::vector<fs::path>>& roots) {
  std::vector<fs::path> where = roots ? *roots : install_roots();
  std::vector<Client> found;
  for (const fs::path& root : where) {
    if (!is_folder(root)) continue;
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
      entries.push_back(entry.path());
    // A directory iterator promises no order, so sorting by name keeps the result stable between
    // calls.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const fs::path& entry : entries) {
      std::string name = utf8_text(entry.filename());
      if (name.empty() || name[0] != '_') continue;
      fs::path addons = entry / "Interface" / "AddOns";
      // A "_" folder without Interface/AddOns is not reported as a client at all.
      if (!is_folder(addons)) continue;
      bool has = std::any_of(ADDONS.begin(), ADDONS.end(), [&](const std::string& addon) {
        return is_folder(addons / utf8_path(addon));
      });
      found.push_back({entry, has});
    }
  }
  return found;
}

namespace {

// A sole client with an addon wins, even beside a beta client without one. The beta folder counts
// only when no client has an addon; two equal candidates give nothing rather than a guess.
std::optional<fs::path> choose(const std::vector<Client>& all) {
  std::vector<fs::path> with, beta;
  for (const Client& client : all) {
    if (client.has_addon)
      with.push_back(client.folder);
    else if (client.folder.filename() == "_classic_beta_")
      beta.push_back(client.folder);
  }
  if (with.size() == 1) return with[0];
  if (with.empty() && beta.size() == 1) return beta[0];
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> games::pick(const std::optional<std::vector<fs::path>>& roots) {
  return choose(clients(roots));
}

Discovery discover() {
  Discovery found;
  found.roots = install_roots();
  // Passing the roots already found avoids a second search, and choosing from this same list keeps
  // `picked` among `clients`.
  const std::vector<Client> all = clients(found.roots);
  for (const Client& client : all) found.clients.push_back(client.folder);
  found.picked = choose(all);
  return found;
}

}  // namespace trailvex
