/*
 * Turns a JSON list of addons into rows that say what can be installed and why the rest is locked.
 * The JSON comes from the server, from the cache file of an earlier refresh or, when neither is
 * there, from the built-in registry. Each source passes through _read, which sorts the items and
 * builds one immutable Answer holding the raw JSON and its rows. A refresh builds a new Answer and
 * swaps the shared pointer under the mutex, so readers holding the old one keep a consistent view.
 */
#include "catalog.h"

#include <algorithm>

#include "release.h"
#include "disk.h"

namespace trailvex {
namespace {

const std::string INSTALLABLE = "installable";

// The order of the tests matters: a const operator[] needs an object that has the key, so both are
// checked first. _read relies on this shape when it calls at("packages").
bool has_package_list(const ordered_json& answer) {
  return answer.is_object() && answer.contains("packages") && answer["packages"].is_array();
}

std::optional<ordered_json> read_cache(const std::optional<fs::path>& cache) {
  if (!cache) return std::nullopt;
  try {
    auto parsed = parse_json(read_file(*cache));
    if (parsed && has_package_list(*parsed)) return parsed;
  } catch (const std::exception&) {
    // Missing or unreadable: the built-in answer serves.
  }
  return std::nullopt;
}

// A non-empty text member of an item, or nothing.
std::optional<std::string> text_of(const ordered_json& item, const char* key) {
  auto it = item.find(key);
  // get_ref throws on a value of another type, so is_string has to be tested before it.
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A text member of an item (empty or not), or nothing.
std::optional<std::string> string_of(const ordered_json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-numeric order counts as 0, which puts the item ahead of those with a positive
// order.
double order_of(const ordered_json& item) {
  auto it = item.find("order");
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

ordered_json needs_list(const std::vector<std::string>& needs) {
  ordered_json list = ordered_json::array();
  for (const auto& n : needs) list.push_back(n);
  return list;
}

// The ids an item's "needs" lists (its texts; anything else in the list is dropped).
std::vector<std::string> needs_of(const ordered_json& item) {
  std::vector<std::string> needs;
  auto it = item.find("needs");
  if (it == item.end() || !it->is_array()) return needs;
  for (const auto& need : *it)
    if (need.is_string()) needs.push_back(need.get<std::string>());
  return needs;
}

// An item's "unlock" object, its members read once; nothing when it is absent or not an object.
std::optional<CatalogUnlock> unlock_of(const ordered_json& item) {
  auto it = item.find("unlock");
  if (it == item.end() || !it->is_object()) return std::nullopt;
  CatalogUnlock unlock;
  for (const auto& [key, value] : it->items()) {
    // A "kind" or "text" that is not a string falls through to `more` with the unknown members, so
    // {"kind": 3} leaves kind unset and keeps the 3.
    if (key == "kind" && value.is_string())
      unlock.kind = value.get<std::string>();
    else if (key == "text" && value.is_string())
      unlock.text = value.get<std::string>();
    else
      unlock.more[key] = value;
  }
  return unlock;
}

// For a known id the registry's name and game win over the item's; the other fields come from the
// item, with defaults where they are absent or of the wrong type.
CatalogEntry make_row(const ordered_json& item, const std::string& id) {
  const Package* package = find_package(id);
  const ComingPackage* coming = package ? nullptr : find_coming(id);

  CatalogEntry row;
  row.id = id;
  row.name = package ? package->name : coming ? coming->name : text_of(item, "name").value_or(id);
  row.game = package && !package->game.empty() ? package->game
             : coming && !coming->game.empty() ? coming->game
                                               : text_of(item, "game").value_or("Other");
  row.about = text_of(item, "about").value_or("");
  row.needs = needs_of(item);
  // An empty list counts as no list: an item cannot clear the needs the registry gives a package.
  if (row.needs.empty() && package) row.needs = package->needs;
  row.status = text_of(item, "status").value_or("locked");
  row.unlock = unlock_of(item);
  // An empty edition text is kept here, unlike the name or status, where empty means absent.
  row.edition = string_of(item, "edition");
  row.edition_name = string_of(item, "edition_name");
  if (auto it = item.find("upgrade"); it != item.end()) row.upgrade = *it;
  auto testing = item.find("testing");
  row.testing = testing != item.end() && testing->is_boolean() && testing->get<bool>();

  // The app writes only the folders its registry names.
  if (row.installable() && !package) {
    // Overwriting the status also makes Catalog::installable refuse the id, and the lock replaces
    // whatever unlock the item carried.
    row.status = "locked";
    row.unlock = CatalogUnlock{"update", "Update Trailvex to install this."};
  }
  return row;
}

}  // namespace

ordered_json Catalog::built_in() {
  ordered_json packages = ordered_json::array();
  int n = 0;
  for (const auto& [id, package] : PACKAGES) {
    packages.push_back({{"id", id},
                        {"name", package.name},
                        {"about", package.about},
                        {"needs", needs_list(package.needs)},
                        {"order", n++},
                        {"status", INSTALLABLE}});
  }
  n = 0;
  for (const auto& [id, coming] : COMING) {
    // Starting at 100 sorts these after the packages while there are at most 100 of those: three
    // packages get 0 to 2, the first coming one 100.
    packages.push_back({{"id", id},
                        {"name", coming.name},
                        {"about", coming.about},
                        {"needs", ordered_json::array()},
                        {"order", 100 + n++},
                        {"status", "locked"},
                        {"unlock", {{"kind", "coming"}, {"text", coming.about}}}});
  }
  return {{"channel", nullptr}, {"account", nullptr}, {"packages", packages}};
}

Catalog::Catalog() : Catalog(std::optional<fs::path>(data_dir() / "catalog.json")) {}

Catalog::Catalog(std::optional<fs::path> cache) : cache_(std::move(cache)) {
  auto cached = read_cache(cache_);
  answer_ = _read(cached ? std::move(*cached) : built_in());
}

std::shared_ptr<const Catalog::Answer> Catalog::_read(ordered_json raw) {
  auto answer = std::make_shared<Answer>();
  // The raw JSON is moved in before pointers to its items are taken; it must not change
  // afterwards, or they would dangle.
  answer->raw = std::move(raw);
  std::vector<const ordered_json*> items;
  for (const auto& item : answer->raw.at("packages")) items.push_back(&item);
  // The sort is stable, so items with equal order keep the sequence of the answer.
  std::stable_sort(items.begin(), items.end(), [](const ordered_json* a, const ordered_json* b) {
    return order_of(*a) < order_of(*b);
  });
  for (const ordered_json* item : items) {
    if (!item->is_object()) continue;
    auto id = item->find("id");
    if (id == item->end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    if (is_app_package(text)) continue;
    answer->rows.push_back(make_row(*item, text));
  }
  auto account = answer->raw.find("account");
  if (account != answer->raw.end() && account->is_object()) {
    auto member = account->find("member");
    if (member != account->end() && member->is_boolean()) answer->member = member->get<bool>();
  }
  return answer;
}

std::shared_ptr<const Catalog::Answer> Catalog::_answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

std::shared_ptr<const ordered_json> Catalog::data() const {
  std::shared_ptr<const Answer> answer = _answer();
  // The returned pointer aims at raw but shares ownership of the whole Answer, so it stays valid
  // after a later refresh.
  return std::shared_ptr<const ordered_json>(answer, &answer->raw);
}

// Returns nothing on success. A failed fetch or an answer without a package list returns an error
// and leaves the current answer and cache file as they were.
std::optional<Error> Catalog::refresh(const std::string& server,
                                      const std::optional<std::string>& token) {
  std::string bytes;
  try {
    // A call to the companion server: 30 s in all, as the account's calls.
    bytes = release::fetch(server, "catalog", 1'000'000, token, nullptr, 30);
  } catch (...) {
    return as_error(std::current_exception(), "could not fetch the list of addons");
  }
  auto parsed = parse_json(bytes);
  if (!parsed || !has_package_list(*parsed))
    return Error(Error::Kind::connection_lost, "no package list");

  std::shared_ptr<const Answer> fresh = _read(std::move(*parsed));
  {
    // Only the pointer swap is locked; fetching, parsing and writing the file never hold up
    // readers.
    std::lock_guard lock(mutex_);
    answer_ = fresh;
  }
  if (cache_) {
    try {
      write_atomic(*cache_, json_line(fresh->raw));
    } catch (const std::exception&) {
      // The answer still serves from memory; the next good refresh tries again.
    }
  }
  return std::nullopt;
}

std::vector<CatalogEntry> Catalog::entries() const { return _answer()->rows; }

std::optional<bool> Catalog::member() const { return _answer()->member; }

bool Catalog::installable(const std::string& package) const {
  // The local pointer keeps the rows alive through the loop even if a refresh replaces the answer
  // meanwhile.
  const std::shared_ptr<const Answer> answer = _answer();
  for (const auto& row : answer->rows) {
    if (row.id == package && row.installable()) return true;
  }
  return false;
}

// Nothing means the package is listed and no row locks it. With duplicate rows, a locked one
// decides even after an installable one.
std::optional<std::string> Catalog::locked_reason(const std::string& package) const {
  bool listed_installable = false;
  const std::shared_ptr<const Answer> answer = _answer();
  for (const auto& row : answer->rows) {
    if (row.id != package) continue;
    if (row.installable()) {
      listed_installable = true;
      continue;
    }
    if (row.unlock && row.unlock->text && !row.unlock->text->empty()) return row.unlock->text;
    return std::string("Not available to this account.");
  }
  if (listed_installable) return std::nullopt;
  if (!find_package(package)) return std::string("Not offered any more.");
  return std::string("Not offered to this account.");
}

}  // namespace trailvex
