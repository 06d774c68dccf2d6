// The addon installer: what is installed, what changed, what the game needs, the install
// with its folder swap, remember and roll back.
//
// Every change to AddOns is a rename of a whole folder within the client's Interface folder.
// Before the first rename of a swap, its plan is written to a journal (`swap.json` in the
// state folder); it is removed once the record is written or the renames are undone, so a
// swap that a crash cut short can be finished from the journal (`recover`).
#include "install.h"
#include "install_testing.h"

#include <algorithm>
#include <set>

#include "release_codec.h"
#include "system_disk.h"
#include "system_refusal.h"

namespace trailvex {

namespace {

const char* const JOURNAL = "swap.json";

std::string utf8_text(const fs::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Asked through files::, which holds for the deep paths of staging/ and previous/ on Windows.
bool is_folder(const fs::path& path) { return files::folder(path); }

bool is_present(const fs::path& path) { return files::present(path); }

bool texts(const ordered_json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [](const ordered_json& v) { return v.is_string(); });
}

// The record kept at `path`, or nothing when there is none or it cannot be
// read.
std::optional<Manifest> read_kept(const fs::path& path) {
  if (!is_present(path)) return std::nullopt;
  std::optional<ordered_json> json = parse_json(read_file(path));
  if (!json) return std::nullopt;
  return read_record(*json);
}

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

std::string join(const std::vector<std::string>& names, const std::string& with) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? with : "") + names[i];
  return out;
}

// A path of the build stays inside the package's own folders: the last line of defence
// before anything is written, whatever the caller checked.
void check_path(const std::string& name, const std::string& package,
                const std::vector<std::string>& owned) {
  std::vector<std::string> parts;
  size_t start = 0;
  bool outside = name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
                 name.find(':') != std::string::npos;
  while (!outside && start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") outside = true;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (outside || parts.size() < 2)
    throw ReleaseError("refusing a file outside the addon folders: " + name);
  if (std::find(owned.begin(), owned.end(), parts[0]) == owned.end())
    throw ReleaseError("refusing to write " + parts[0] + ": " + package + " only manages " +
                       join(owned, ", "));
}

// The build handed in is the one its manifest describes, and writes only the
// package's folders.
void check_build(const Manifest& manifest, const Files& files) {
  const std::string& package = manifest.package;
  std::vector<std::string> owned = folders(package);
  for (const std::string& addon : manifest.addons)
    if (std::find(owned.begin(), owned.end(), addon) == owned.end())
      throw ReleaseError("the build names folders its package does not own: " +
                         join_quoted(manifest.addons));
  const auto& listed = manifest.files;
  for (const auto& [path, bytes] : files) {
    if (!listed.count(path))
      throw ReleaseError("the zip holds a file the signed build does not list: " + path);
    check_path(path, package, owned);
  }
  size_t missing = 0;
  for (const auto& [path, digest] : listed) missing += files.count(path) ? 0 : 1;
  if (missing)
    throw ReleaseError("the zip is missing " + std::to_string(missing) +
                       " files of the signed build");
}

// ---- The swap and its journal ----

struct Move {
  fs::path from, to;
};

// Paths in the journal are relative to the client's Interface folder.
fs::path interface_dir(const fs::path& game) { return game / "Interface"; }

// The journal holds the plan and the records to write once the renames are made. It is
// written twice: before the first rename, and again with "renamed" set once every rename is
// made and flushed. Only that mark says the swap may be finished forwards: a record equal
// to the one already there (a repair, a roll-back to the same build) proves nothing.
void write_journal(const fs::path& game, const fs::path& state, const std::string& package,
                   const std::vector<Move>& plan,
                   const std::vector<std::pair<fs::path, std::string>>& writes, bool renamed) {
  ordered_json renames = ordered_json::array(), records = ordered_json::array();
  fs::path base = interface_dir(game);
  for (const Move& move : plan)
    renames.push_back({utf8_text(move.from.lexically_relative(base)),
                       utf8_text(move.to.lexically_relative(base))});
  for (const auto& [path, data] : writes)
    records.push_back({utf8_text(path.lexically_relative(base)), data});
  ordered_json journal = {
      {"package", package}, {"renames", renames}, {"writes", records}, {"renamed", renamed}};
  write_atomic(state / JOURNAL, json_indented(journal));
}

void remove_quietly(const fs::path& path) noexcept {
  try {
    disk().remove(path);
  } catch (...) {
    // What stays is cleared by the next install.
  }
}

void drop_journal(const fs::path& state) {
  disk().remove(state / JOURNAL);
  sync_path(state);
}

std::error_code rename_error(const Move& move) {
  try {
    disk().rename(move.from, move.to);
    return {};
  } catch (const fs::filesystem_error& e) {
    return e.code();
  }
}

// Reverses `done` (last first): each move whose target exists goes back to its source.
// A failure here is a failure of the file system and is thrown as it is; the journal stays,
// so the next recover finishes the undo.
void undo(const std::vector<Move>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (!is_present(it->to)) continue;
    if (std::error_code ec = rename_error({it->to, it->from}))
      throw fs::filesystem_error("cannot move back", it->to, it->from, ec);
  }
}

// Makes the renames of `plan` under the swap guard, journal first. On success writes
// `writes` (path, text) in order and drops the journal; on a failed rename undoes the
// renames made and returns the error.
struct Outcome {
  std::error_code error;
  Move failed;
};

Outcome swap(const fs::path& game, const fs::path& state, const std::string& package,
             const std::vector<Move>& plan,
             const std::vector<std::pair<fs::path, std::string>>& writes) {
  std::lock_guard guard(swap_guard());
  write_journal(game, state, package, plan, writes, false);
  std::vector<Move> done;
  Outcome outcome;
  for (const Move& move : plan) {
    if ((outcome.error = rename_error(move))) {
      outcome.failed = move;
      break;
    }
    done.push_back(move);
  }
  if (outcome.error) {
    undo(done);
  } else {
    std::set<fs::path> touched;
    for (const Move& move : plan) {
      touched.insert(move.from.parent_path());
      touched.insert(move.to.parent_path());
    }
    for (const fs::path& folder : touched) sync_path(folder);
    write_journal(game, state, package, plan, writes, true);
    for (const auto& [path, data] : writes) write_atomic(path, data);
  }
  drop_journal(state);
  return outcome;
}

// The player's sentence for a failed swap: what Windows refused and what to do, when it is
// a held file or missing rights; else the system's own words.
std::string swap_message(const Outcome& outcome) {
  std::optional<std::string> refused =
      refusal::message(refusal::explain(outcome.failed.from, outcome.error));
  if (refused)
    return "The addon folders were not replaced; the old copy is still in place. " + *refused;
  return "could not replace the addon folders (" + outcome.error.message() +
         "); the old copy is still in place. Close anything that has a Trailvex file open and "
         "try again.";
}

// The folders of the package's registry list that are present in AddOns, in registry order.
std::vector<std::string> present(const fs::path& addons, const std::string& package) {
  std::vector<std::string> out;
  for (const std::string& folder : folders(package))
    if (is_present(addons / utf8_path(folder))) out.push_back(folder);
  return out;
}

void write_staging(const fs::path& staging, const Manifest& manifest, const Files& files) {
  std::vector<fs::path> written;
  std::set<fs::path> made;
  for (const std::string& addon : manifest.addons) {
    disk().make_folder(staging / utf8_path(addon));
    made.insert(staging / utf8_path(addon));
  }
  for (const auto& [name, bytes] : files) {
    fs::path path = staging / utf8_path(name);
    fs::path parent = path.parent_path();
    if (made.insert(parent).second) disk().make_folder(parent);
    disk().write(path, bytes);
    written.push_back(std::move(path));
  }
  disk().sync_below(staging, written);
}

}  // namespace

std::mutex& swap_guard() {
  static std::mutex guard;
  return guard;
}

fs::path addons_dir(const fs::path& game) {
  fs::path addons = game / "Interface" / "AddOns";
  if (!is_folder(addons)) {
    std::u8string shown = game.u8string();
    throw ReleaseError(std::string(shown.begin(), shown.end()) +
                       " has no Interface\\AddOns folder; is that the game client folder?");
  }
  return addons;
}

fs::path state_dir(const fs::path& game, const std::string& package) {
  folders(package);
  return interface_dir(game) / STATE / utf8_path(package);
}

std::optional<Manifest> installed(const fs::path& game, const std::string& package) {
  return read_kept(state_dir(game, package) / "installed.json");
}

std::vector<std::string> local_changes(const fs::path& game, const std::string& package) {
  std::optional<Manifest> recorded = installed(game, package);
  if (!recorded) return {};
  fs::path addons = addons_dir(game);
  const auto& files = recorded->files;  // ordered by path
  std::vector<std::string> changes;
  for (const auto& [path, digest] : files) {
    fs::path file = addons / utf8_path(path);
    if (!files::file(file))
      changes.push_back("missing " + path);
    else if (sha256(read_file(file)) != digest)
      changes.push_back("changed " + path);
  }
  for (const std::string& addon : recorded->addons) {
    fs::path folder = addons / utf8_path(addon);
    if (!is_folder(folder)) continue;
    std::vector<std::string> added;
    for (const fs::path& file : files::below(folder)) {
      std::string path = utf8_text(file.lexically_relative(addons));
      if (!files.count(path)) added.push_back(path);
    }
    std::sort(added.begin(), added.end());
    for (const std::string& path : added) changes.push_back("added " + path);
  }
  return changes;
}

Needs needs(const std::optional<Manifest>& old, const Manifest& new_manifest) {
  if (!old) return Needs::restart;
  const auto& before = old->files;
  const auto& after = new_manifest.files;
  if (before.size() != after.size()) return Needs::restart;
  for (const auto& [path, digest] : before)
    if (!after.count(path)) return Needs::restart;
  bool any = false;
  for (const auto& [path, digest] : before) {
    if (after.at(path) == digest) continue;
    any = true;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".toc") == 0) return Needs::restart;
  }
  return any ? Needs::reload : Needs::nothing;
}

bool new_is_older(const Manifest& old, const Manifest& new_manifest) {
  return new_manifest.published.value_or("") < old.published.value_or("");
}

std::string installer::Result::advice() const {
  const Package* record = find_package(package);
  std::string name = record ? record->name : package;
  std::string was = previous ? " (was " + *previous + ")" : "";
  if (needs == Needs::nothing) return name + " " + build + " is already installed.";
  if (needs == Needs::reload)
    return "Installed " + name + " " + build + was + ". In game, type /reload.";
  return "Installed " + name + " " + build + was +
         ". Restart the game fully (a /reload is not enough), and check " + name +
         " is ticked under AddOns at character select.";
}

installer::Result install(const fs::path& game, const Manifest& manifest, const Files& files,
                          bool allow_older) {
  const std::string& package = manifest.package;
  fs::path addons = addons_dir(game);
  fs::path state = state_dir(game, package);
  check_build(manifest, files);
  recover(game, package);
  // A staging/ that a stopped install left behind holds nothing anyone needs once the swap
  // is finished; it goes even when this install has nothing to write.
  fs::path staging = state / "staging";
  remove_quietly(staging);

  std::optional<Manifest> old = installed(game, package);
  const std::string& build = manifest.build;
  if (old && !allow_older && new_is_older(*old, manifest))
    throw ReleaseError("the source offers " + build + ", older than the installed " + old->build +
                       "; not installed");
  installer::Result result{package, build, std::nullopt, needs(old, manifest), {}};
  if (old) result.previous = old->build;
  result.changed = local_changes(game, package);
  if (result.needs == Needs::nothing && result.changed.empty()) return result;
  if (result.needs == Needs::nothing) result.needs = Needs::reload;

  fs::path previous = state / "previous";
  write_staging(staging, manifest, files);
  remove_quietly(previous);
  disk().make_folder(previous);

  std::vector<Move> plan;
  for (const std::string& folder : present(addons, package))
    plan.push_back({addons / utf8_path(folder), previous / utf8_path(folder)});
  for (const std::string& addon : manifest.addons)
    plan.push_back({staging / utf8_path(addon), addons / utf8_path(addon)});
  std::vector<std::pair<fs::path, std::string>> writes;
  if (old) writes.emplace_back(previous / "installed.json", json_indented(old->json));
  writes.emplace_back(state / "installed.json", json_indented(manifest.json));

  Outcome outcome;
  try {
    outcome = swap(game, state, package, plan, writes);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  remove_quietly(staging);
  if (outcome.error) throw ReleaseError(swap_message(outcome));
  return result;
}

void remember(const fs::path& game, const Manifest& manifest) {
  const std::string& package = manifest.package;
  fs::path state = state_dir(game, package);
  recover(game, package);
  std::lock_guard guard(swap_guard());
  write_atomic(state / "installed.json", json_indented(manifest.json));
}

std::string roll_back(const fs::path& game, const std::string& package) {
  fs::path addons = addons_dir(game);
  fs::path state = state_dir(game, package);
  recover(game, package);
  fs::path previous = state / "previous";
  std::optional<Manifest> earlier = read_kept(previous / "installed.json");
  // A kept record that cannot be read names no copy to go back to.
  if (!earlier || earlier->package != package)
    throw ReleaseError("there is no earlier copy to go back to");
  std::vector<std::string> owned = folders(package);
  for (const std::string& folder : earlier->addons) {
    if (std::find(owned.begin(), owned.end(), folder) == owned.end())
      throw ReleaseError("there is no earlier copy to go back to");
    if (!is_folder(previous / utf8_path(folder)))
      throw ReleaseError("the earlier copy of " + folder + " is gone; reinstall instead");
  }

  // The current folders go aside into staging/ rather than being deleted first, so a rename
  // that fails part way can be undone and nothing is lost.
  fs::path staging = state / "staging";
  remove_quietly(staging);
  disk().make_folder(staging);
  std::vector<Move> plan;
  for (const std::string& folder : present(addons, package))
    plan.push_back({addons / utf8_path(folder), staging / utf8_path(folder)});
  for (const std::string& folder : earlier->addons)
    plan.push_back({previous / utf8_path(folder), addons / utf8_path(folder)});
  Outcome outcome =
      swap(game, state, package, plan, {{state / "installed.json", json_indented(earlier->json)}});
  if (outcome.error) {
    remove_quietly(staging);
    throw fs::filesystem_error("cannot roll back", outcome.failed.from, outcome.failed.to,
                               outcome.error);
  }
  remove_quietly(staging);
  remove_quietly(previous);
  return earlier->build;
}

bool recover(const fs::path& game, const std::string& package) {
  fs::path state = state_dir(game, package);
  fs::path journal_path = state / JOURNAL;
  if (!is_present(journal_path)) return false;
  std::lock_guard guard(swap_guard());
  std::optional<ordered_json> journal = parse_json(read_file(journal_path));

  // Only moves between the package's own folders in AddOns, previous/ and staging/, and
  // writes of its two records, are taken from the journal; anything else in it is ignored.
  fs::path base = interface_dir(game);
  std::set<std::string> allowed, records;
  std::string prefix = STATE + "/" + package + "/";
  for (const std::string& folder : folders(package)) {
    allowed.insert("AddOns/" + folder);
    allowed.insert(prefix + "previous/" + folder);
    allowed.insert(prefix + "staging/" + folder);
  }
  records.insert(prefix + "installed.json");
  records.insert(prefix + "previous/installed.json");
  std::vector<Move> planned;
  std::vector<std::pair<fs::path, std::string>> writes;
  bool finished = false, legacy = false;
  if (journal && journal->is_object() && (*journal)["renames"].is_array()) {
    for (const ordered_json& pair : (*journal)["renames"]) {
      if (!texts(pair) || pair.size() != 2) continue;
      std::string from = pair[0].get<std::string>(), to = pair[1].get<std::string>();
      if (!allowed.count(from) || !allowed.count(to)) continue;
      planned.push_back({base / utf8_path(from), base / utf8_path(to)});
    }
    const ordered_json& written = (*journal)["writes"];
    for (const ordered_json& pair : written.is_array() ? written : ordered_json::array()) {
      if (!texts(pair) || pair.size() != 2 || !records.count(pair[0].get<std::string>())) continue;
      writes.emplace_back(base / utf8_path(pair[0].get<std::string>()), pair[1].get<std::string>());
    }
    if ((*journal)["renamed"].is_boolean()) {
      finished = (*journal)["renamed"].get<bool>();
    } else {
      // A journal written before the mark existed: the record's digest is all it has.
      legacy = true;
      fs::path record = state / "installed.json";
      finished = is_present(record) && (*journal)["installed"].is_string() &&
                 sha256(read_file(record)) == (*journal)["installed"].get<std::string>();
    }
  }
  if (finished) {
    // Every rename was made; the records may not all be written yet.
    for (const auto& [path, data] : writes) write_atomic(path, data);
  } else {
    // Last move first: a move was made when its target is there and its source is not
    // (every target was absent when the journal was written).
    for (auto it = planned.rbegin(); it != planned.rend(); ++it) {
      if (!is_present(it->to) || is_present(it->from)) continue;
      disk().make_folder(it->from.parent_path());
      disk().rename(it->to, it->from);
    }
    // An old journal's install wrote the kept record before its mark could be checked.
    if (legacy) remove_quietly(state / "previous" / "installed.json");
  }
  drop_journal(state);
  return true;
}

std::vector<std::string> recover_all(const fs::path& game) {
  std::vector<std::string> recovered;
  fs::path states = interface_dir(game) / STATE;
  if (!is_folder(states)) return recovered;
  for (const auto& [id, package] : PACKAGES) {
    if (!is_present(states / utf8_path(id) / JOURNAL)) continue;
    if (recover(game, id)) recovered.push_back(id);
  }
  return recovered;
}

}  // namespace trailvex
