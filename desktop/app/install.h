// The addon installer (install a verified build into one game client, keep the copy it
// replaced, roll back) and the carry-over of saved settings to renamed addon folders.
//
// Thread: the update loop calls everything here; nothing keeps state between calls except
// the process-wide exit guard (system.h). Errors the player should read are Error; failures
// of the file system outside the folder swap reach the caller as std::filesystem errors.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "release.h"

namespace trailvex {

// The folder, inside a client's Interface folder, holding one state folder per package.
namespace installer {
inline const std::string STATE = ".tolvane-companion";
}  // namespace installer

// What the game must do to load a build: nothing, a /reload, or a full restart.
enum class Needs { nothing, reload, restart };

namespace installer {
// What the player is told of an install: `notice` names the package (a notice); `card` stands
// beside the name already (the package's card).
struct Told {
  std::string notice;
  std::string card;
};

// The outcome of an install.
struct Result {
  std::string package;
  std::string build;
  std::optional<std::string> previous;  // build id of the install it replaced, if recorded
  Needs needs = Needs::restart;
  std::vector<std::string> changed;  // local changes found before the install
  // The version labels of `build` and `previous`, which the player is shown in place of the
  // ids; each empty when unknown, and then the id stands for it.
  std::string version;
  std::string previous_version;
  // The client's record of the package once the install is done, as `installed` reads it: the
  // new build's, or the one already in place; nothing when there is none.
  std::optional<Manifest> recorded;

  // What the player should do, in the builds' version labels. `named`: the sentence names the
  // package by its display name (a notice); otherwise it stands beside the name already (the
  // package's card).
  std::string advice(bool named = true) const;
  // Every sentence of the install: with the game closed, an install that changed anything
  // loads at the next start ("Installed", "updated to", or "Reinstalled" for the same version
  // again); otherwise the advice.
  Told told(bool running) const;
};

// What the player is told of `build` while it waits for the game to close.
Told waits_for_game(const Manifest& build);
}  // namespace installer

// The recorded manifest, or nothing. A record that is not a readable manifest
// (not JSON, not an object, or without a text `build`, an object `files` of
// texts, a list `addons` of texts: see read_record) counts as nothing recorded:
// the next install then installs the build again and keeps whatever folders the
// player has in `previous/`.
std::optional<Manifest> installed(const fs::path& game, const std::string& package);
// "missing {path}", "changed {path}", "added {path}" between the record and
// AddOns.
std::vector<std::string> local_changes(const fs::path& game, const std::string& package);
// The same against `recorded`, the package's record as the caller read it.
std::vector<std::string> local_changes(const fs::path& game, const Manifest& recorded);
// What the game must do to load `new_manifest` where `old` was.
namespace installer {
Needs needs(const std::optional<Manifest>& old, const Manifest& new_manifest);
}  // namespace installer
// True when `new_manifest` was published before `old` (texts compared; missing
// is "").
bool new_is_older(const Manifest& old, const Manifest& new_manifest);

// Installs a verified build (`files` as unpacked, every path a key of the
// manifest's `files`). Before anything else it finishes a swap that an earlier
// run left half done. Whatever the caller checked, the build's folders and
// paths are checked again here. It holds the client's lock (ClientLock) while it
// changes anything; staging/ starts empty or the install does not start; a build
// that would leave less than GAME_RESERVE free on the game's disk is refused
// before anything is written; after the swap the build's folders in AddOns are
// compared with the build (names and sizes), and anything else undoes the swap.
// A failed install leaves no staging/ and no temporary file behind.
namespace installer {
Result install(const fs::path& game, const Manifest& manifest, const Files& files,
               bool allow_older = false);
}  // namespace installer
// Records `manifest` as installed without touching AddOns.
void remember(const fs::path& game, const Manifest& manifest);

// Puts the copy that the last install (or removal) replaced back; returns the build id now
// installed. With a build installed, its folders make way (and are deleted once the swap
// holds); with none, nothing in AddOns is moved, and a folder of the kept copy's names found
// there refuses with an Error. When a rename fails part way, the renames already made are
// undone and the failure (std::filesystem::filesystem_error) reaches the caller; nothing has
// been deleted then. A journalled swap under the client's lock, like an install.
std::string roll_back(const fs::path& game, const std::string& package);

namespace installer {
// The copy kept in previous/ that roll_back can put back: its record, when it is the
// package's and every folder it names is there (of a removed addon's copy: at least one, as
// the player may have deleted some by hand before the removal; roll_back puts back those).
// Reads only.
std::optional<Manifest> kept(const fs::path& game, const std::string& package);
// Moves the folders the package's record names (and the package owns) out of AddOns into
// previous/, the record with them, by a journalled swap under the client's lock: afterwards
// nothing is recorded as installed, and roll_back puts it back until the next install of the
// package empties previous/. Nothing else in AddOns is touched. Error when nothing is
// recorded or a rename fails (every folder is back then). The caller makes sure the game
// is not running.
void remove(const fs::path& game, const std::string& package);
}  // namespace installer

// A swap that a crash cut short (its journal `swap.json` is still in the state folder) is
// finished: when the journal says every rename was made, the records are written and the
// swap is kept; otherwise every rename it made is reversed, so each of the package's folders
// is back in AddOns as it was. Returns true when there was such a swap. install, remember
// and roll_back call it first. Every change goes through disk().
//
// The journal carries its own SHA-256. A journal that cannot be read or whose sum does not
// match is never a reason to delete anything: the swap is then told from the folders on disk
// (the package's folders in AddOns, previous/ and staging/, the build written beside the
// staged folders, and the records), and a whole copy is put back. When the folders do not
// tell, nothing is moved, the journal stays, and Error of kind blocked says what the
// player can do; every install of the package refuses the same way until it can tell.
namespace installer {
bool recover(const fs::path& game, const std::string& package);
}  // namespace installer
// recover for every package of the registry that has a journal in the client; the ids of
// those it finished. A package it cannot finish (blocked, or another copy of the app holds
// the client) is left for its install to report. Run at start and at the start of every
// update pass, game running or not.
std::vector<std::string> recover_all(const fs::path& game);

// The lock on one game client that every copy of the app on this computer takes before it
// changes AddOns or rewrites a saved file there (two users, or two data folders, may serve
// one game). It is the file `Interface/.tolvane-companion/client.lock`, locked with flock
// (POSIX) or LockFileEx (Windows), so the system drops it whatever way a holder ends.
// Threads of one process share a held lock (the exit guard keeps them apart).
class ClientLock {
 public:
  explicit ClientLock(std::shared_ptr<void> held) : held_(std::move(held)) {}

 private:
  std::shared_ptr<void> held_;
};
// Takes the lock of `game`; Error of kind busy, which tells the player that this copy
// tries again at the next check, when another process holds it.
ClientLock lock_client(const fs::path& game);
// The player's sentence of that refusal.
extern const char* const CLIENT_BUSY;

// ---- Saved-settings carry-over ----
// Copies saved settings kept under old folder names to the new names, in every account and
// character SavedVariables folder of the client; returns the files written. The game must not
// be running. A copy keeps the source's modification time and attributes.
// The file it overwrites is kept first (keep_backup).
std::vector<fs::path> move_saved_settings(const fs::path& game);
// Removes the temporary files (`*.tvx-copy`) of copies that a crash cut short from every
// SavedVariables folder of the client; returns them. Never the player's own files.
std::vector<fs::path> clear_carry_leftovers(const fs::path& game);

}  // namespace trailvex
