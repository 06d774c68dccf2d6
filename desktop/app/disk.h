// The one way the app changes files and folders: every write path (the player's addon
// folders and saved files, the app's own files) goes through `disk()`, so a test can wrap it
// to fail or end the process at any chosen operation and prove that nothing is lost.
//
// Threads: `disk()` may be called from any thread. A test replaces it (DiskOverride, in
// disk_testing.h) only while no other thread uses it. Every operation throws
// std::filesystem::filesystem_error.
//
// What a write path must do (a new one is not done until it does all of it):
// - Every change of a file or folder goes through `disk()`, never std::filesystem or a stream
//   directly, so the crash harness sees each step. Reading needs no seam.
// - A file is replaced whole: `write_atomic` (a temporary name beside it, written, synced,
//   renamed over the target, the folder synced). A set of folders is built whole beside the
//   target, made durable (`sync_below`), then swapped in by renames; when more than one rename
//   must hold together, a journal saying how to finish or undo them is written and synced
//   before the first.
// - Whatever a stop at any step leaves is put right by the next start, before anything else
//   reads it: a journal is finished or undone, and leftover temporary names are removed and
//   never taken for the real file.
// - A file of the player's is copied first (`keep_backup`) and only then replaced; nothing of
//   theirs is removed before its replacement is durable.
// - A write into the game's folders asks `has_room` first and, when the disk fills midway,
//   fails leaving nothing of its own behind; it holds the game client's lock (install.h) and,
//   across its renames, the exit guard (system.h).
// - The path joins the crash harness: an entry in `write_paths()` of
//   desktop/tests/crash_integration_test.cpp (what is there before, the path, what the next
//   start must find), which kills it before each of its disk operations in turn, again with
//   the writes not yet synced lost, fills the disk at each operation, and runs a second copy
//   of the app against the same game client. A rewrite of a saved file joins
//   uploads_crash_integration_test.cpp, which does the same for the uploader's looks.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "system.h"

namespace trailvex {

class Disk {
 public:
  virtual ~Disk() = default;
  // Makes a folder and any missing parents; an existing folder is no error.
  virtual void make_folder(const fs::path& path) = 0;
  // Creates or truncates a file and writes `data`; not durable until synced.
  virtual void write(const fs::path& path, std::string_view data) = 0;
  // Adds `data` at the end of a file (made, private to the user, when missing) in one write;
  // not durable until synced. A process ended meanwhile leaves all of `data` or none of it
  // on every system the app runs on for a write this small (a line of the log).
  virtual void append(const fs::path& path, std::string_view data) = 0;
  // Makes a file's contents, or a folder's list of names, durable.
  virtual void sync(const fs::path& path) = 0;
  // Makes `files`, all written below `folder`, and the folders holding them durable in one go.
  virtual void sync_below(const fs::path& folder, const std::vector<fs::path>& files) = 0;
  // Renames a file (replacing a file of that name) or a folder (to a name not taken).
  virtual void rename(const fs::path& from, const fs::path& to) = 0;
  // Removes a file, or a folder with all it holds; a name that is not there is no error.
  // Only the app's own files and copies are removed: a folder inside that denies writing
  // (the player made it read-only) is made writable first; one that still cannot be
  // emptied throws with the system's reason and that folder as its path.
  virtual void remove(const fs::path& path) = 0;
  // Copies a file's bytes to `to` (created or truncated) keeping the source's modification
  // and access times, permissions and, where the system allows, owner; durable on return.
  virtual void copy(const fs::path& from, const fs::path& to) = 0;
  // Swaps two existing names (files or folders) in one step: a reader sees either both old
  // or both new, never neither. Throws with std::errc::not_supported where the file system
  // cannot (this default).
  virtual void exchange(const fs::path& a, const fs::path& b);
  // Bytes this user may still write on the file system that holds `path` (which exists).
  virtual std::uintmax_t available(const fs::path& path);
  // Sets a file's permission bits: a rewritten file keeps the mode of the one it replaces.
  virtual void set_mode(const fs::path& path, fs::perms mode);
};

// Writes a file that must never be seen half-written: `<path><tmp_suffix>` beside it, write,
// flush, fsync, rename over the target (then fsync the folder on POSIX). Creates missing
// parent folders. Throws std::filesystem::filesystem_error; the temporary file is removed
// on failure.
void write_atomic(const fs::path& path, std::string_view data,
                  const std::string& tmp_suffix = ".tmp");
// Flushes a file's or a folder's contents to disk (best effort on folders).
void sync_path(const fs::path& path);

// The operations every write path uses: the real ones unless a test put others in place.
Disk& disk();

// The kind of a failed file operation by the system's error: disk_full, no_permission
// (denied, or a read-only disk), file_in_use (another program holds the file), else disk.
Error::Kind disk_kind(const std::error_code& error);
// The app's Error for a failed file operation: its kind (disk_kind), the sentence "<doing>:
// <the player's reason>" (or "<doing>. <the refusal's sentence>" when the system's refusal
// says which file or folder and what to do), and the system's own text with the paths as
// the detail.
Error disk_error(const fs::filesystem_error& error, const std::string& doing);
// The app's Error for whatever was thrown, as the top of every thread turns it into status
// text, a notice or `last`: an Error as it was thrown; a failed file operation as disk_error
// says it with `doing`; anything else, a fault of the app's own, of kind `unexpected` with the
// sentence "<doing>: something went wrong inside Trailvex" and the exception's own text as the
// detail, for the log (the caller says it to the player in its own words). Call it inside a
// catch block with std::current_exception(). Throws only when memory runs out.
Error as_error(std::exception_ptr failure, const std::string& doing);

// Removes what a failed write left (a temporary name) through the disk seam. A failure here is
// dropped: it must not hide the write's own, and the next start removes what stays.
void discard_quietly(const fs::path& path) noexcept;

// Copies `from` over `to` through `<to>.tvx-copy` beside it, keeping the source's attributes
// (Disk::copy); `to` is either the old file or the whole copy, never a part.
void copy_keeping_attributes(const fs::path& from, const fs::path& to);

// The file a saved file's name stands for: the final target when it is a symbolic link
// (relative links resolved from the link's folder), else `path` itself.
fs::path link_target(const fs::path& path);

// Room the game keeps for its own saved files: a write into the game's folders that would
// leave less free is refused before it starts.
inline constexpr std::uintmax_t GAME_RESERVE = 64'000'000;
// True when `bytes` more can be written on the file system of `path` (or its nearest existing
// parent) and `reserve` bytes still stay free. A file system that cannot say counts as
// having room: the write itself then says.
bool has_room(const fs::path& path, std::uintmax_t bytes, std::uintmax_t reserve = GAME_RESERVE);

// ---- Locks shared with other processes ----
// An exclusive lock on a file (flock on POSIX, LockFileEx on Windows), held while the object
// lives; the system drops it when the process ends, however it ends.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(handle_, other.handle_);  // the lock held before goes with `other`
    return *this;
  }
  FileLock(const FileLock&) = delete;
  ~FileLock();
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}

 private:
  std::intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows); -1 when moved from
};
// Takes the lock of `file` (made empty when missing; its folder must exist), or nothing when
// another process holds it. Failures to open the file throw std::filesystem::filesystem_error.
std::optional<FileLock> try_lock_file(const fs::path& file);

}  // namespace trailvex

namespace trailvex {

// ---- Copies of the player's files the app replaces ----
// How many copies of one file `keep_backup` keeps.
inline constexpr int BACKUPS_KEPT = 5;
// The folder of those copies: `backups` in the data folder.
fs::path backups_dir();
// Copies `file`, just before the app replaces it, into backups_dir() as
// "<label> <n> <YYYY-MM-DD HH-MM-SS.mmm>.lua" (n counts the copies of that label; UTC; keeping
// its times), durably, then removes all but the BACKUPS_KEPT copies of that label with the
// highest numbers (so never the one just made, whatever the clock says) and the temporary
// files of copies cut short. A name never replaces another copy. When the newest copy already
// holds the same bytes, nothing is copied and that copy is returned. Returns the copy's path;
// nothing when `file` is not there. Throws std::filesystem::filesystem_error: the caller must
// not replace a file it could not keep.
// `spare`, when given, is one copy that is not removed with the oldest (the copy a restore
// is about to put back).
std::optional<fs::path> keep_backup(const fs::path& file, std::optional<fs::path> folder = {},
                                    std::optional<fs::path> spare = {});

// One copy keep_backup kept of a file.
struct KeptCopy {
  fs::path path;
  std::string stamp;  // when it was made, UTC, "YYYY-MM-DD HH-MM-SS.mmm" as in its name
};
// The copies kept of `file` in `folder` (default backups_dir()), newest first (by the number
// each was given). Reads only; nothing when there are none.
std::vector<KeptCopy> kept_copies(const fs::path& file, std::optional<fs::path> folder = {});

}  // namespace trailvex
