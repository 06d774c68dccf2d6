// The addon installer: what is installed, what changed, what the game needs, the install
// with its folder swap, remember and roll back.
//
// Every change to AddOns is a rename of a whole folder within the client's Interface folder.
// Before the first rename of a swap, its plan is written to a journal (`swap.json` in the
// state folder); it is removed once the record is written or the renames are undone, so a
// swap that a crash cut short can be finished from the journal (`recover`). The journal
// carries its own SHA-256; when it is damaged, the swap is told from the folders themselves:
// every install writes its manifest beside the staged folders (`staging/build.json`) and
// starts with an empty previous/, and a roll-back starts with an empty staging/ and keeps
// previous/installed.json until it is done, so the folders of AddOns, previous/ and staging/
// with those two files say which swap it was and how far it went (recover_from_disk).
//
// Every change to AddOns holds the client's lock (ClientLock) against other copies of the
// app. Staging starts empty or the install does not start; after the swap, the installed
// folders are compared with the build (names and sizes), and a file the build does not hold
// undoes the swap.
#include "install.h"
#include "install_testing.h"

#include <algorithm>
#include <map>
#include <set>

#include "release_codec.h"
#include "disk.h"
#include "disk_refusal.h"

namespace trailvex {

namespace {

bool is_present_path(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

const char* const JOURNAL = "swap.json";
// The manifest of the build being installed, written beside its staged folders.
const char* const STAGED_BUILD = "build.json";

std::string shown(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// What kind of trouble a failed file operation met, from the error's kind alone.
enum class Trouble { no_space, no_rights, read_only, other_disk, in_use, other };

Trouble trouble_of(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device || ec == std::errc::file_too_large)
    return Trouble::no_space;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return Trouble::no_rights;
  if (ec == std::errc::read_only_file_system) return Trouble::read_only;
  if (ec == std::errc::cross_device_link) return Trouble::other_disk;
  if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy)
    return Trouble::in_use;
  return Trouble::other;
}

// The app could not empty one of its own folders (`what` says which): the cause and that
// folder, so the player can act on it. A cause without a step for the player is thrown as
// the system's own error, which names the folder too.
Error removal_failed(const fs::filesystem_error& error, const std::string& what) {
  const std::string folder = shown(error.path1());
  const std::string head = "could not remove " + what + " in " + folder;
  switch (trouble_of(error.code())) {
    case Trouble::no_rights:
      return Error(head +
                   ": this user may not change that folder. Give your user the right to "
                   "change it, or delete it yourself; Trailvex tries again at the next "
                   "check.");
    case Trouble::read_only:
      return Error(head +
                   ": the disk that holds it is read-only. Make it writable; Trailvex tries "
                   "again at the next check.");
    case Trouble::in_use:
      return Error(head +
                   ": a file in it is in use. Close anything that has a Trailvex file "
                   "open and try again.");
    default: throw error;  // no step the player could take: the system's error, as it is
  }
}

// Removes a folder the app keeps for itself (staging/, previous/) so that it is gone; a
// folder that stays is an Error naming the cause and the folder.
void clear_own(const fs::path& folder, const std::string& what) {
  try {
    disk().remove(folder);
  } catch (const fs::filesystem_error& e) {
    throw removal_failed(e, what);
  }
  if (is_present_path(folder)) throw Error("could not remove " + what + " in " + shown(folder));
}

// A write of the build that failed for a cause the player can act on becomes their sentence;
// other failures reach the caller as they are.
[[noreturn]] void staging_failed(const fs::filesystem_error& error, const fs::path& game) {
  switch (trouble_of(error.code())) {
    case Trouble::no_space:
      throw Error(
          "the disk that holds the game is full. Free some space on it; "
          "Trailvex tries again at the next check.");
    case Trouble::no_rights:
      throw Error("this user may not write in " + shown(game / "Interface") +
                  ". Give your user the right to change the game's Interface folder; "
                  "Trailvex tries again at the next check.");
    case Trouble::read_only:
      throw Error(
          "the disk that holds the game is read-only, so nothing was installed. Make it "
          "writable; Trailvex tries again at the next check.");
    default: throw error;
  }
}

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
    throw Error("refusing a file outside the addon folders: " + name);
  if (std::find(owned.begin(), owned.end(), parts[0]) == owned.end())
    throw Error("refusing to write " + parts[0] + ": " + package + " only manages " +
                join(owned, ", "));
}

// The build handed in is the one its manifest describes, and writes only the
// package's folders.
void check_build(const Manifest& manifest, const Files& files) {
  const std::string& package = manifest.package;
  std::vector<std::string> owned = folders(package);
  for (const std::string& addon : manifest.addons)
    if (std::find(owned.begin(), owned.end(), addon) == owned.end())
      throw Error("the build names folders its package does not own: " +
                  join_quoted(manifest.addons));
  const auto& listed = manifest.files;
  for (const auto& [path, bytes] : files) {
    if (!listed.count(path))
      throw Error("the zip holds a file the signed build does not list: " + path);
    check_path(path, package, owned);
  }
  size_t missing = 0;
  for (const auto& [path, digest] : listed) missing += files.count(path) ? 0 : 1;
  if (missing)
    throw Error("the zip is missing " + counted(static_cast<long long>(missing), "file", "files") +
                " of the signed build");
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
                   const std::vector<std::pair<fs::path, std::string>>& writes, bool renamed,
                   const std::vector<fs::path>& removals = {}) {
  ordered_json renames = ordered_json::array(), records = ordered_json::array();
  fs::path base = interface_dir(game);
  for (const Move& move : plan)
    renames.push_back({utf8_text(move.from.lexically_relative(base)),
                       utf8_text(move.to.lexically_relative(base))});
  for (const auto& [path, data] : writes)
    records.push_back({utf8_text(path.lexically_relative(base)), data});
  ordered_json journal = {
      {"package", package}, {"renames", renames}, {"writes", records}, {"renamed", renamed}};
  // Written only by a swap that drops a record (a removal), so every other journal keeps the
  // form older copies of the app read.
  if (!removals.empty()) {
    ordered_json removes = ordered_json::array();
    for (const fs::path& path : removals)
      removes.push_back(utf8_text(path.lexically_relative(base)));
    journal["removes"] = removes;
  }
  journal["check"] = sha256(json_indented(journal));
  write_atomic(state / JOURNAL, json_indented(journal));
}

// The journal when it can be trusted: its "check" is the SHA-256 of the rest as written.
// The oldest form (before the mark and the sum) is trusted as it parses. Nothing otherwise.
std::optional<ordered_json> read_journal(const fs::path& path) {
  std::optional<ordered_json> journal;
  try {
    journal = parse_json(read_file(path));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  if (!journal || !journal->is_object() || !(*journal)["renames"].is_array()) return std::nullopt;
  auto check = journal->find("check");
  if (check == journal->end())
    return journal->contains("renamed") ? std::nullopt : journal;  // the oldest form
  if (!check->is_string()) return std::nullopt;
  const std::string sum = check->get<std::string>();
  journal->erase("check");
  if (sha256(json_indented(*journal)) != sum) return std::nullopt;
  return journal;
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

// Makes the renames of `plan` under the exit guard, journal first. Once every rename is made,
// `check` (when given) looks at the result: a text from it is a failure like a failed rename.
// On success writes `writes` (path, text) in order, removes `removals` (records only) and
// drops the journal; on a failure undoes the renames made and returns the error (or the
// check's text).
struct Outcome {
  std::error_code error;
  Move failed;
  std::string mismatch;  // what the check found wrong
  bool ok() const { return !error && mismatch.empty(); }
};
using Check = std::function<std::string()>;

Outcome swap(const fs::path& game, const fs::path& state, const std::string& package,
             const std::vector<Move>& plan,
             const std::vector<std::pair<fs::path, std::string>>& writes,
             const Check& check = nullptr, const std::vector<fs::path>& removals = {}) {
  std::lock_guard guard(exit_guard());
  // The records are written beside their names before the first rename, so that once the
  // folders are swapped, finishing takes renames alone: a disk that fills meanwhile cannot
  // stop a swap half recorded.
  std::vector<fs::path> prepared;
  auto discard_prepared = [&] {
    for (const fs::path& tmp : prepared) remove_quietly(tmp);
  };
  try {
    for (const auto& [path, data] : writes) {
      fs::path tmp = path;
      tmp += ".tmp";
      prepared.push_back(tmp);
      disk().write(tmp, data);
      disk().sync(tmp);
    }
    write_journal(game, state, package, plan, writes, false, removals);
  } catch (...) {
    discard_prepared();
    throw;
  }
  std::vector<Move> done;
  Outcome outcome;
  for (const Move& move : plan) {
    if ((outcome.error = rename_error(move))) {
      outcome.failed = move;
      break;
    }
    done.push_back(move);
  }
  if (!outcome.error && check) outcome.mismatch = check();
  if (!outcome.ok()) {
    undo(done);
    discard_prepared();
    drop_journal(state);
    return outcome;
  }
  std::set<fs::path> touched;
  for (const Move& move : plan) {
    touched.insert(move.from.parent_path());
    touched.insert(move.to.parent_path());
  }
  try {
    for (const fs::path& folder : touched) sync_path(folder);
    write_journal(game, state, package, plan, writes, true, removals);
  } catch (...) {
    // The mark could not be written (a full disk): the swap is undone as a failed one.
    undo(done);
    discard_prepared();
    drop_journal(state);
    throw;
  }
  std::set<fs::path> recorded;
  for (size_t i = 0; i < writes.size(); ++i) {
    disk().rename(prepared[i], writes[i].first);
    recorded.insert(writes[i].first.parent_path());
  }
  for (const fs::path& path : removals) {
    disk().remove(path);
    recorded.insert(path.parent_path());
  }
  for (const fs::path& folder : recorded) sync_path(folder);
  drop_journal(state);
  return outcome;
}

// The first difference between the build's folders now in AddOns and the build: a file it
// does not hold, a file of another size, or a file of the build that is not there. Empty when
// they match. Asked through files::, which holds for paths past 260 characters on Windows.
std::string mismatch(const fs::path& addons, const Manifest& manifest, const Files& built) {
  size_t seen = 0;
  for (const std::string& addon : manifest.addons) {
    const fs::path folder = addons / utf8_path(addon);
    if (!files::folder(folder)) return addon;
    std::vector<fs::path> found;
    try {
      found = files::below(folder);
    } catch (const fs::filesystem_error&) {
      return addon;
    }
    for (const fs::path& path : found) {
      const std::string name = utf8_text(path.lexically_relative(addons));
      auto file = built.find(name);
      if (file == built.end() || read_file(path).size() != file->second.size()) return name;
      ++seen;
    }
  }
  if (seen != built.size())
    for (const auto& [name, bytes] : built)
      if (!files::file(addons / utf8_path(name))) return name;
  return {};
}

// The refusal of a swap whose rename failed: the cause by its kind, the old copy in place.
// Held files and missing rights are told by the system's refusal (which file, which program,
// what to do); the disk's own troubles here.
std::string swap_message(const Outcome& outcome) {
  const std::error_code& error = outcome.error;
  const std::string kept = "; the old copy is still in place.";
  switch (trouble_of(error)) {
    case Trouble::other_disk:
      return "could not replace the addon folders: " + shown(outcome.failed.from.parent_path()) +
             " and " + shown(outcome.failed.to.parent_path()) +
             " are on different disks, and a folder cannot be moved between disks" + kept +
             " Keep the AddOns folder on the same disk as the game's Interface folder (not a "
             "link to another disk), then try again.";
    case Trouble::no_space:
      return "could not replace the addon folders: the disk that holds the game is full" + kept +
             " Free some space on it; Trailvex tries again at the next check.";
    case Trouble::read_only:
      return "could not replace the addon folders: the disk that holds the game is read-only" +
             kept + " Make it writable; Trailvex tries again at the next check.";
    default: break;
  }
  std::optional<std::string> refused =
      refusal::message(refusal::explain(outcome.failed.from, error));
  if (refused)
    return "The addon folders were not replaced; the old copy is still in place. " + *refused;
  const PlayerWords* words = player_words(disk_kind(error));
  return "could not replace the addon folders (" +
         std::string(words ? words->reason : "a file could not be changed") +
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
  std::set<fs::path> made{staging};
  disk().make_folder(staging);
  disk().write(staging / STAGED_BUILD, json_indented(manifest.json));
  written.push_back(staging / STAGED_BUILD);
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

// The package's folders (registry names) present in `where`.
std::set<std::string> present_in(const fs::path& where, const std::string& package) {
  std::set<std::string> out;
  for (const std::string& folder : folders(package))
    if (is_present(where / utf8_path(folder))) out.insert(folder);
  return out;
}

bool holds_all(const std::set<std::string>& outer, const std::set<std::string>& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

std::string blocked_message(const fs::path& game, const fs::path& state) {
  return "an update was interrupted and its record is damaged, so Trailvex cannot tell which "
         "copy of the addon is whole. Nothing was moved or deleted: your folders are in " +
         shown(interface_dir(game) / "AddOns") + " and in " + shown(state) +
         ". Put the copy you want into AddOns, then delete " + shown(state / JOURNAL) +
         "; Trailvex installs again after that.";
}

// A swap whose journal cannot be trusted, told from what is on disk. An install empties
// previous/ and writes staging/build.json before its swap, moves every old folder out before
// the first new one comes in, and writes previous/installed.json (when it had a record)
// before installed.json; a roll-back empties staging/, moves every current folder out before
// the first kept one comes in, and keeps previous/installed.json until it is done. So:
//  - nothing of the package in previous/ or staging/ (and no record left to write): no
//    rename is left to undo;
//  - an install whose staged folders are all still there: the moved ones go back;
//  - an install with part of its build moved in: the rest follows and the records are
//    written (the new build was whole and flushed before the first rename);
//  - a roll-back whose kept folders are all still in previous/: the moved ones go back;
//  - a roll-back with part of the kept copy moved in: the rest follows;
//  - a removal (which never makes staging/, and empties previous/ before its first rename):
//    with its record not yet kept in previous/, the moved folders go back; with it kept, the
//    record in the state folder goes, as the removal would have done.
// Anything else, or a move onto a name that is taken, cannot be told: nothing is moved.
void recover_from_disk(const fs::path& game, const fs::path& state, const std::string& package) {
  const fs::path addons = interface_dir(game) / "AddOns";
  const fs::path previous = state / "previous", staging = state / "staging";
  const std::set<std::string> aside = present_in(previous, package);
  const std::set<std::string> staged = present_in(staging, package);
  std::vector<Move> moves;
  std::vector<std::pair<fs::path, std::string>> writes;
  std::vector<fs::path> removals;
  std::optional<Manifest> build = read_kept(staging / STAGED_BUILD);
  if (build && build->package != package) build.reset();
  const bool kept = is_present(previous / "installed.json");
  // Nothing of the package left to move back, and no swap whose every folder is moved but
  // whose records may be unwritten (an install that had no folders to move aside, a put-back
  // of a removed addon): nothing to do.
  bool told = aside.empty() && staged.empty() && !build && !(kept && is_present(staging));
  if (!told) {
    std::optional<Manifest> earlier = kept ? read_kept(previous / "installed.json") : std::nullopt;
    if (build && !kept) {
      const std::set<std::string> wanted(build->addons.begin(), build->addons.end());
      if (staged == wanted) {
        for (const std::string& folder : folders(package))
          if (aside.count(folder))
            moves.push_back({previous / utf8_path(folder), addons / utf8_path(folder)});
        told = true;
      } else if (holds_all(wanted, staged)) {
        for (const std::string& addon : build->addons)
          if (staged.count(addon))
            moves.push_back({staging / utf8_path(addon), addons / utf8_path(addon)});
        std::optional<Manifest> recorded = read_kept(state / "installed.json");
        if (recorded)
          writes.emplace_back(previous / "installed.json", json_indented(recorded->json));
        writes.emplace_back(state / "installed.json", json_indented(build->json));
        told = true;
      }
    } else if (build && kept && staged.empty()) {
      writes.emplace_back(state / "installed.json", json_indented(build->json));
      told = true;
    } else if (!build && !is_present(staging) && staged.empty()) {
      if (kept) {
        removals.push_back(state / "installed.json");
      } else {
        for (const std::string& folder : folders(package))
          if (aside.count(folder))
            moves.push_back({previous / utf8_path(folder), addons / utf8_path(folder)});
      }
      told = true;
    } else if (!build && earlier && earlier->package == package) {
      const std::set<std::string> wanted(earlier->addons.begin(), earlier->addons.end());
      if (holds_all(aside, wanted)) {
        for (const std::string& folder : folders(package))
          if (staged.count(folder))
            moves.push_back({staging / utf8_path(folder), addons / utf8_path(folder)});
      } else {
        for (const std::string& folder : earlier->addons)
          if (aside.count(folder))
            moves.push_back({previous / utf8_path(folder), addons / utf8_path(folder)});
        writes.emplace_back(state / "installed.json", json_indented(earlier->json));
        removals.push_back(previous / "installed.json");
      }
      told = true;
    }
  }
  for (const Move& move : moves) told = told && !is_present(move.to);
  if (!told) throw Error(Error::Kind::blocked, blocked_message(game, state));
  for (const Move& move : moves) disk().rename(move.from, move.to);
  if (!moves.empty()) {
    sync_path(addons);
    sync_path(previous);
    sync_path(staging);
  }
  for (const auto& [path, data] : writes) write_atomic(path, data);
  for (const fs::path& path : removals) disk().remove(path);
  if (!removals.empty()) sync_path(state);
  drop_journal(state);
}

// The client locks this process holds, by lock file; shared by its threads.
struct HeldClient {
  FileLock lock;
};
std::mutex client_locks_mutex;
std::map<std::string, std::weak_ptr<HeldClient>> client_locks;

}  // namespace

const char* const CLIENT_BUSY =
    "Another copy of Trailvex is changing this game's addons or saved files; this one waits "
    "and tries again at the next check.";

ClientLock lock_client(const fs::path& game) {
  const fs::path folder = interface_dir(game) / installer::STATE;
  const fs::path file = folder / "client.lock";
  const std::string key = shown(fs::absolute(file).lexically_normal());
  std::lock_guard lock(client_locks_mutex);
  if (std::shared_ptr<HeldClient> held = client_locks[key].lock()) return ClientLock(held);
  std::optional<FileLock> taken;
  try {
    // Made outside the disk seam: an empty folder and an empty lock file are never half
    // written, and the lock must be held before the first operation of a write path.
    std::error_code ec;
    fs::create_directories(folder, ec);
    taken = try_lock_file(file);
  } catch (const fs::filesystem_error& e) {
    staging_failed(e, game);
  }
  if (!taken) throw Error(Error::Kind::busy, CLIENT_BUSY);
  auto held = std::make_shared<HeldClient>(HeldClient{std::move(*taken)});
  client_locks[key] = held;
  return ClientLock(held);
}

void forget_client_locks() {
  std::lock_guard lock(client_locks_mutex);
  client_locks.clear();
}

fs::path addons_dir(const fs::path& game) {
  fs::path addons = game / "Interface" / "AddOns";
  if (!is_folder(addons)) {
    std::u8string shown = game.u8string();
    throw Error(std::string(shown.begin(), shown.end()) + " has no " +
                (WINDOWS ? "Interface\\AddOns" : "Interface/AddOns") +
                " folder; choose the game's client folder, such as _classic_beta_, under Game "
                "folder in the Trailvex window.");
  }
  return addons;
}

fs::path state_dir(const fs::path& game, const std::string& package) {
  folders(package);
  return interface_dir(game) / installer::STATE / utf8_path(package);
}

std::optional<Manifest> installed(const fs::path& game, const std::string& package) {
  return read_kept(state_dir(game, package) / "installed.json");
}

std::vector<std::string> local_changes(const fs::path& game, const std::string& package) {
  std::optional<Manifest> recorded = installed(game, package);
  return recorded ? local_changes(game, *recorded) : std::vector<std::string>{};
}

std::vector<std::string> local_changes(const fs::path& game, const Manifest& recorded) {
  fs::path addons = addons_dir(game);
  const auto& files = recorded.files;  // ordered by path
  std::vector<std::string> changes;
  for (const auto& [path, digest] : files) {
    fs::path file = addons / utf8_path(path);
    if (!files::file(file))
      changes.push_back("missing " + path);
    else if (sha256(read_file(file)) != digest)
      changes.push_back("changed " + path);
  }
  for (const std::string& addon : recorded.addons) {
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

Needs installer::needs(const std::optional<Manifest>& old, const Manifest& new_manifest) {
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

std::string installer::Result::advice(bool named) const {
  const std::string name = display_name(package);
  const std::string& shown = version.empty() ? build : version;
  std::string was =
      previous ? " (was " + (previous_version.empty() ? *previous : previous_version) + ")" : "";
  const std::string what = named ? name + " " + shown : shown;
  if (needs == Needs::nothing)
    return named ? what + " is already installed." : "Build " + shown + " is already installed.";
  if (needs == Needs::reload) return "Installed " + what + was + ". In game, type /reload.";
  return "Installed " + what + was +
         ". Restart the game fully (a /reload is not enough), and check " + name +
         " is ticked under AddOns at character select.";
}

installer::Told installer::Result::told(bool running) const {
  if (running || needs == Needs::nothing) return {advice(), advice(false)};
  const std::string name = display_name(package);
  const std::string rest = version + ". It loads next time you start the game.";
  // The same version again (its folders were changed or deleted by hand) is no update.
  if (previous && previous_version == version)
    return {"Reinstalled " + name + " " + rest, "Reinstalled " + rest};
  if (previous) return {name + " updated to " + rest, "Updated to " + rest};
  return {"Installed " + name + " " + rest, "Installed " + rest};
}

installer::Told installer::waits_for_game(const Manifest& build) {
  return {display_name(build.package) + " " + build.label() +
              " is ready. It installs when you close the game.",
          "Update ready. It installs when you close the game."};
}

namespace {

// What installing `manifest` means against the build recorded now (left in `old`): what the
// game needs to load it and the files changed in place. An older build stops here.
installer::Result decide(const fs::path& game, const Manifest& manifest, bool allow_older,
                         std::optional<Manifest>& old) {
  old = installed(game, manifest.package);
  if (old && !allow_older && new_is_older(*old, manifest))
    throw Error("the source offers " + manifest.label() + ", older than the installed " +
                old->label() + "; not installed");
  installer::Result result;
  result.package = manifest.package;
  result.build = manifest.build;
  result.needs = installer::needs(old, manifest);
  result.version = manifest.label();
  if (old) {
    result.previous = old->build;
    result.previous_version = old->label();
  }
  if (old) result.changed = local_changes(game, *old);
  result.recorded = old;
  return result;
}

// The build must fit with room to spare for the game's own saved files (each file counted
// with a block of the file system's bookkeeping).
void need_room(const fs::path& state, const Manifest& manifest, const Files& files) {
  std::uintmax_t bytes = json_indented(manifest.json).size();
  for (const auto& [name, data] : files) bytes += data.size() + 4096;
  if (!has_room(state.parent_path(), bytes))
    throw Error("there is not enough free space on the disk that holds the game for " +
                manifest.label() + " (about " + std::to_string(bytes / 1'000'000 + 1) +
                " MB, and Trailvex leaves " + std::to_string(GAME_RESERVE / 1'000'000) +
                " MB free for the game's own saved files). Free some space on it; "
                "Trailvex tries again at the next check.");
}

// The build staged, the copy kept from the install before cleared, then the journaled swap:
// the installed folders out to previous/, the staged ones in, and both records written.
// staging/ goes whatever happens.
Outcome stage_and_swap(const fs::path& game, const fs::path& state, const Manifest& manifest,
                       const Files& files, const std::optional<Manifest>& old) {
  const fs::path addons = addons_dir(game), staging = state / "staging",
                 previous = state / "previous";
  Outcome outcome;
  bool swapping = false;
  try {
    write_staging(staging, manifest, files);
    // The copy kept from the install before goes now; one that cannot go stops the install
    // before anything in AddOns moves.
    clear_own(previous, "Trailvex's old copy");
    disk().make_folder(previous);

    std::vector<Move> plan;
    for (const std::string& folder : present(addons, manifest.package))
      plan.push_back({addons / utf8_path(folder), previous / utf8_path(folder)});
    for (const std::string& addon : manifest.addons)
      plan.push_back({staging / utf8_path(addon), addons / utf8_path(addon)});
    std::vector<std::pair<fs::path, std::string>> writes;
    if (old) writes.emplace_back(previous / "installed.json", json_indented(old->json));
    writes.emplace_back(state / "installed.json", json_indented(manifest.json));
    swapping = true;
    outcome = swap(game, state, manifest.package, plan, writes,
                   [&] { return mismatch(addons, manifest, files); });
  } catch (const fs::filesystem_error& e) {
    remove_quietly(staging);
    // Staging and clearing the old copy are this install's own writes: their causes are the
    // player's to hear. A failure of the swap itself (an undo that failed) stays as it is.
    if (!swapping || trouble_of(e.code()) == Trouble::no_space) staging_failed(e, game);
    throw;
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  remove_quietly(staging);
  return outcome;
}

// A file of the build ("Trailvex/core.lua") as the player's system writes paths.
std::string platform_form(std::string name) {
  if (WINDOWS) std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// A swap that did not finish, or a copy that did not match the build, as the install's error.
void check_swapped(const Outcome& outcome, const std::string& label) {
  if (outcome.error)
    throw Error(disk_kind(outcome.error), swap_message(outcome))
        .with_detail(outcome.error.message() + ": renaming " + outcome.failed.from.string() +
                     " to " + outcome.failed.to.string())
        .saying_what_next();
  if (!outcome.mismatch.empty())
    throw Error("the installed copy did not match " + label + " (" +
                platform_form(outcome.mismatch) +
                "), so the old copy was put back. Trailvex tries again at the next "
                "check.");
}

}  // namespace

installer::Result installer::install(const fs::path& game, const Manifest& manifest,
                                     const Files& files, bool allow_older) {
  const fs::path state = state_dir(game, manifest.package), staging = state / "staging";
  check_build(manifest, files);
  std::optional<Manifest> old;
  // With no swap to finish and no staging/ to clear, a build that is already in place is
  // answered without taking the client's lock: nothing at all is written.
  if (!is_present(state / JOURNAL) && !is_present(staging)) {
    installer::Result result = decide(game, manifest, allow_older, old);
    if (result.needs == Needs::nothing && result.changed.empty()) return result;
  }
  ClientLock held = lock_client(game);
  recover(game, manifest.package);
  // A staging/ that a stopped install left behind holds nothing anyone needs once the swap
  // is finished; it goes even when this install has nothing to write. One that cannot be
  // emptied stops the install: a new build written over an old one would mix the two.
  clear_own(staging, "Trailvex's unfinished copy");
  // Decided again, now that no other copy of the app can change it.
  installer::Result result = decide(game, manifest, allow_older, old);
  if (result.needs == Needs::nothing && result.changed.empty()) return result;
  if (result.needs == Needs::nothing) result.needs = Needs::reload;
  need_room(state, manifest, files);
  check_swapped(stage_and_swap(game, state, manifest, files, old), manifest.label());
  result.recorded = read_record(manifest.json);  // what installed.json now holds
  return result;
}

void remember(const fs::path& game, const Manifest& manifest) {
  const std::string& package = manifest.package;
  fs::path state = state_dir(game, package);
  ClientLock held = lock_client(game);
  installer::recover(game, package);
  std::lock_guard guard(exit_guard());
  write_atomic(state / "installed.json", json_indented(manifest.json));
}

std::string roll_back(const fs::path& game, const std::string& package) {
  fs::path addons = addons_dir(game);
  fs::path state = state_dir(game, package);
  ClientLock held = lock_client(game);
  installer::recover(game, package);
  fs::path previous = state / "previous";
  std::optional<Manifest> earlier = read_kept(previous / "installed.json");
  // A kept record that cannot be read names no copy to go back to.
  if (!earlier || earlier->package != package)
    throw Error("there is no earlier copy to go back to");
  const bool removed = !installed(game, package);
  std::vector<std::string> owned = folders(package), back;
  for (const std::string& folder : earlier->addons) {
    if (std::find(owned.begin(), owned.end(), folder) == owned.end())
      throw Error("there is no earlier copy to go back to");
    if (is_folder(previous / utf8_path(folder)))
      back.push_back(folder);
    else if (!removed)
      throw Error("the earlier copy of " + folder + " is gone; reinstall instead");
  }
  if (back.empty())
    throw Error(earlier->addons.empty() ? "there is no earlier copy to go back to"
                                        : "the earlier copy of " + earlier->addons.front() +
                                              " is gone; reinstall instead");

  // The current folders go aside into staging/ rather than being deleted first, so a rename
  // that fails part way can be undone and nothing is lost.
  fs::path staging = state / "staging";
  clear_own(staging, "Trailvex's unfinished copy");
  try {
    disk().make_folder(staging);
  } catch (const fs::filesystem_error& e) {
    staging_failed(e, game);
  }
  std::vector<Move> plan;
  // With a build installed, its folders make way for the kept copy. With none (the addon was
  // removed), whatever is in AddOns under the package's names is the player's own: it stays,
  // and a folder of the kept copy's names that is there again stops the put-back.
  if (!removed) {
    for (const std::string& folder : present(addons, package))
      plan.push_back({addons / utf8_path(folder), staging / utf8_path(folder)});
  } else {
    for (const std::string& folder : earlier->addons)
      if (is_present(addons / utf8_path(folder))) {
        remove_quietly(staging);
        throw Error("there is a folder " + folder +
                    " in AddOns again, so Trailvex did not put its own copy back over it. "
                    "Move that folder out of AddOns, then try again.");
      }
  }
  for (const std::string& folder : back)
    plan.push_back({previous / utf8_path(folder), addons / utf8_path(folder)});
  Outcome outcome;
  try {
    outcome = swap(game, state, package, plan,
                   {{state / "installed.json", json_indented(earlier->json)}});
  } catch (const fs::filesystem_error& e) {
    remove_quietly(staging);
    if (trouble_of(e.code()) == Trouble::no_space) staging_failed(e, game);
    throw;
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  if (outcome.error) {
    remove_quietly(staging);
    throw fs::filesystem_error("cannot roll back", outcome.failed.from, outcome.failed.to,
                               outcome.error);
  }
  remove_quietly(staging);
  // The kept record goes first, so a previous/ that cannot be emptied never offers the same
  // roll-back twice.
  remove_quietly(previous / "installed.json");
  remove_quietly(previous);
  return earlier->build;
}

std::optional<Manifest> installer::kept(const fs::path& game, const std::string& package) {
  const fs::path state = state_dir(game, package), previous = state / "previous";
  std::optional<Manifest> earlier = read_kept(previous / "installed.json");
  if (!earlier || earlier->package != package) return std::nullopt;
  // A removed addon's copy (no record left beside it) is what the removal found in AddOns,
  // which may be part of what its record names (the player deleted a folder by hand); an
  // update's copy is whole.
  const bool removed = !is_present(state / "installed.json");
  std::vector<std::string> owned = folders(package);
  bool any = false;
  for (const std::string& folder : earlier->addons) {
    if (std::find(owned.begin(), owned.end(), folder) == owned.end()) return std::nullopt;
    const bool there = is_folder(previous / utf8_path(folder));
    if (!there && !removed) return std::nullopt;
    any = any || there;
  }
  return any ? earlier : std::nullopt;
}

void installer::remove(const fs::path& game, const std::string& package) {
  fs::path addons = addons_dir(game);
  fs::path state = state_dir(game, package);
  ClientLock held = lock_client(game);
  recover(game, package);
  std::optional<Manifest> record = installed(game, package);
  if (!record) throw Error("Trailvex has no install of this addon to remove.");
  // Only the folders the record names, of those the package owns, ever leave AddOns.
  std::vector<std::string> owned = folders(package);
  std::vector<std::string> moving;
  for (const std::string& folder : record->addons)
    if (std::find(owned.begin(), owned.end(), folder) != owned.end() &&
        is_present(addons / utf8_path(folder)))
      moving.push_back(folder);
  const std::string kept_record = json_indented(record->json);
  if (!has_room(state.parent_path(), kept_record.size() + 4096))
    throw Error("the disk that holds the game is full. Free some space on it, then try again.");

  // A removal never makes staging/: that, with previous/ emptied first, is how the folders
  // tell it from an install or a roll-back when its journal is damaged.
  fs::path staging = state / "staging", previous = state / "previous";
  clear_own(staging, "Trailvex's unfinished copy");
  Outcome outcome;
  try {
    clear_own(previous, "Trailvex's old copy");
    disk().make_folder(previous);
    std::vector<Move> plan;
    for (const std::string& folder : moving)
      plan.push_back({addons / utf8_path(folder), previous / utf8_path(folder)});
    outcome = swap(game, state, package, plan, {{previous / "installed.json", kept_record}},
                   nullptr, {state / "installed.json"});
  } catch (const fs::filesystem_error& e) {
    if (trouble_of(e.code()) == Trouble::no_space) staging_failed(e, game);
    throw;
  }
  if (outcome.error)
    throw Error(disk_kind(outcome.error),
                "The addon's folders were not moved out of AddOns; they are all still in place. "
                "Close anything that has one of its files open, then try again.")
        .with_detail(outcome.error.message() + ": renaming " + outcome.failed.from.string() +
                     " to " + outcome.failed.to.string())
        .saying_what_next();
}

bool installer::recover(const fs::path& game, const std::string& package) {
  fs::path state = state_dir(game, package);
  fs::path journal_path = state / JOURNAL;
  if (!is_present(journal_path)) return false;
  ClientLock held = lock_client(game);
  std::lock_guard guard(exit_guard());
  // Another copy of the app may have finished it before this one got the lock.
  if (!is_present(journal_path)) return false;
  std::optional<ordered_json> journal = read_journal(journal_path);
  if (!journal) {
    recover_from_disk(game, state, package);
    return true;
  }

  // Only moves between the package's own folders in AddOns, previous/ and staging/, and
  // writes of its two records, are taken from the journal; anything else in it is ignored.
  fs::path base = interface_dir(game);
  std::set<std::string> allowed, records;
  std::string prefix = installer::STATE + "/" + package + "/";
  for (const std::string& folder : folders(package)) {
    allowed.insert("AddOns/" + folder);
    allowed.insert(prefix + "previous/" + folder);
    allowed.insert(prefix + "staging/" + folder);
  }
  records.insert(prefix + "installed.json");
  records.insert(prefix + "previous/installed.json");
  std::vector<Move> planned;
  std::vector<std::pair<fs::path, std::string>> writes;
  std::vector<fs::path> removals;
  bool finished = false, legacy = false;
  {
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
    const ordered_json& removes = (*journal)["removes"];
    for (const ordered_json& path : removes.is_array() ? removes : ordered_json::array())
      if (path.is_string() && path.get<std::string>() == prefix + "installed.json")
        removals.push_back(base / utf8_path(path.get<std::string>()));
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
    for (const fs::path& path : removals) disk().remove(path);
    if (!removals.empty()) sync_path(state);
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
  fs::path states = interface_dir(game) / installer::STATE;
  if (!is_folder(states)) return recovered;
  for (const auto& [id, package] : PACKAGES) {
    if (!is_present(states / utf8_path(id) / JOURNAL)) continue;
    try {
      if (installer::recover(game, id)) recovered.push_back(id);
    } catch (const Error& e) {
      // Blocked, or another copy holds the client: the package's install tells the player.
      if (e.kind() != Error::Kind::blocked && e.kind() != Error::Kind::busy) throw;
    }
  }
  return recovered;
}

}  // namespace trailvex
