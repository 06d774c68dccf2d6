// Swapping the running app by renames, starting the new copy, and the clean-up at start.
// Portable: the Windows test harness builds this file without the network parts.
#include <random>
#include <system_error>

#include "selfupdate.h"
#include "selfupdate_testing.h"
#include "process.h"
#include "disk.h"
#include "system_layout.h"

namespace trailvex {

namespace {

const std::string NOT_ONE_APP =
    "the app update does not hold exactly one .app; it was not installed";

// Thrown inside a swap for a failure that is already the one to tell.
struct Refused {
  Error error;
};

Error not_replaced(Error::Kind kind, const std::string& why, const std::string& detail = "") {
  return Error(kind, "could not replace the app (" + why + "); it carries on as it was")
      .with_detail(detail);
}

// The same for the failure being handled: call only inside a catch block. The system's own
// text goes to the detail; the sentence says why in the player's words.
Error not_replaced_now() {
  try {
    throw;
  } catch (const Error& e) {
    return not_replaced(e.kind(), e.what(), e.detail());
  } catch (const fs::filesystem_error& e) {
    const Error::Kind kind = disk_kind(e.code());
    const PlayerWords* words = player_words(kind);
    return not_replaced(kind, std::string(words ? words->reason : "a file could not be changed"),
                        e.what());
  } catch (const std::exception& e) {
    return not_replaced(Error::Kind::disk, "a file could not be changed", e.what());
  }
}

// The app's path without a trailing separator, so that its name and stem are its own.
fs::path tidy(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (clean.filename().empty() && clean.has_parent_path()) clean = clean.parent_path();
  return clean;
}

bool is_bundle(const fs::path& path) { return tidy(path).extension() == ".app"; }

fs::path beside(const fs::path& app, const std::string& suffix) {
  fs::path clean = tidy(app);
  return clean.parent_path() / (clean.stem().string() + suffix);
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Removes what a failed swap made (or a leftover) when it is there (discard_quietly: what
// stays is removed at the next start). A name that is not there costs no disk operation.
void discard(const fs::path& path) noexcept {
  if (present(path)) discard_quietly(path);
}

// Puts the running copy back after a failed rename; tried twice, as the first failure may
// have been a passing one.
void restore(const fs::path& from, const fs::path& to) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      disk().rename(from, to);
      return;
    } catch (...) {
    }
  }
}

const std::string TEMP_PREFIX = ".trailvex-update-";

fs::path make_temp_dir(const fs::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "%s%08x%08x", TEMP_PREFIX.c_str(), random(), random());
    fs::path folder = parent / name;
    if (present(folder)) continue;
    disk().make_folder(folder);
    return folder;
  }
  throw fs::filesystem_error("cannot make a temporary folder", parent,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace

// ---- The executable swap ----

fs::path _swap_exe(std::string_view data, const fs::path& exe) {
  const fs::path new_file = beside(exe, ".new.exe");
  const fs::path old_file = beside(exe, ".old.exe");
  // Until the running file is renamed, it is untouched: undo only what was made.
  try {
    write_atomic(new_file, data, ".part");
    std::error_code ignored;  // the running file's modes (the execute bits on POSIX)
    fs::permissions(new_file, fs::status(exe, ignored).permissions(), ignored);
    if (present(old_file)) disk().remove(old_file);
    disk().rename(exe, old_file);
  } catch (const std::exception&) {
    discard(new_file);
    throw not_replaced_now();
  }
  try {
    disk().rename(new_file, exe);
  } catch (const std::exception&) {
    restore(old_file, exe);
    discard(new_file);
    throw not_replaced_now();
  }
  return exe;
}

// ---- The program under the launcher ----

fs::path _swap_versioned(std::string_view data, const fs::path& launcher, const std::string& build,
                         const std::string& published) {
  if (!layout::valid_build(build))
    throw not_replaced(Error::Kind::general, "the build id " + build + " cannot name a folder");
  const fs::path versions = tidy(launcher).parent_path() / std::string(layout::VERSIONS);
  const fs::path folder = versions / build;
  // Nothing the launcher may start changes until `current` is replaced, the last step.
  try {
    if (present(folder)) disk().remove(folder);  // what an update cut short left
    disk().make_folder(folder);
    write_atomic(folder / std::string(layout::PROGRAM), data, ".part");
    write_atomic(versions / std::string(layout::CURRENT), layout::current_text(build, published));
  } catch (const std::exception&) {
    discard(folder);
    throw not_replaced_now();
  }
  return launcher;
}

// ---- The bundle swap ----

fs::path _swap_bundle(std::string_view data, const fs::path& bundle, const Unpacker& unpack) {
  const fs::path running = tidy(bundle);
  const fs::path old_bundle = beside(running, ".old.app");
  const Unpacker& unpacker = unpack ? unpack : Unpacker(_ditto);
  fs::path temp;
  std::optional<Error> failure;
  try {
    temp = make_temp_dir(running.parent_path());
    write_atomic(temp / "update.zip", data, ".part");
    const fs::path unpacked = temp / "new";
    disk().make_folder(unpacked);
    unpacker(temp / "update.zip", unpacked);

    // Exactly one entry named *.app, and it must be a real folder: a file or a link under
    // that name would not be a bundle that can run.
    std::vector<fs::path> apps;
    for (const auto& entry : fs::directory_iterator(unpacked))
      if (entry.path().extension() == ".app") apps.push_back(entry.path());
    if (apps.size() != 1 || !fs::is_directory(fs::symlink_status(apps.front())))
      throw Refused{Error(NOT_ONE_APP)};

    if (present(old_bundle)) disk().remove(old_bundle);
    disk().rename(running, old_bundle);
    try {
      disk().rename(apps.front(), running);
    } catch (const std::exception&) {
      restore(old_bundle, running);
      throw Refused{not_replaced_now()};
    }
  } catch (const Refused& refused) {
    failure = refused.error;
  } catch (const std::exception&) {
    failure = not_replaced_now();
  }
  if (!temp.empty()) discard(temp);
  if (failure) throw *failure;
  return running;
}

void _ditto(const fs::path& archive, const fs::path& folder) {
  int status = -1;
  try {
    status = spawn({"ditto", "-x", "-k", archive.string(), folder.string()}, {.wait = true}).status;
  } catch (const std::system_error& e) {
    throw Error(std::string("could not run ditto: ") + e.what());
  }
  if (status != 0)
    throw Error("ditto could not unpack the update (exit status " + std::to_string(status) + ")");
}

// ---- Starting the new copy ----

void relaunch(const fs::path& path, const std::optional<Environment>& env) {
  try {
    if (is_bundle(path)) {
      spawn({"open", "-n", tidy(path).string(), "--args", "--after-update"});
      return;
    }
    // An absolute path, so the program just put in place starts, never one found in PATH.
    std::u8string program = fs::absolute(path).u8string();
    spawn({std::string(program.begin(), program.end()), "--after-update"},
          {.environment = fresh_environment(env)});
  } catch (const std::system_error& e) {
    throw Error("could not start the updated app: " + std::string(e.what()));
  }
}

// The packaged app is a native executable that runs where it is installed; it does not
// unpack itself into a temporary folder shared with the processes it starts, so there are
// no packager variables to reset. The new copy gets this environment as it is.
Environment fresh_environment(const std::optional<Environment>& env) {
  return env ? Environment(*env) : process_environment();
}

// ---- The clean-up at start ----

// Under the launcher: every build folder but the one `current` names and the running one,
// and the temporary files of a `current` that was not replaced.
void clean_versions(const fs::path& app, const fs::path& launcher) {
  const fs::path versions = launcher.parent_path() / std::string(layout::VERSIONS);
  const fs::path current_file = versions / std::string(layout::CURRENT);
  std::optional<std::string> current;
  try {
    current = layout::named(read_file(current_file));
  } catch (const fs::filesystem_error&) {
  }
  // Without a readable `current` the launcher starts the newest program, which the running
  // one may not be: nothing is removed then.
  if (!current) return;
  const fs::path running = tidy(app).parent_path().filename();
  std::error_code error;
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    fs::path name = it->path().filename();
    if (name == fs::path(std::string(layout::CURRENT)) || name == running ||
        name == fs::path(*current))
      continue;
    discard(it->path());
  }
}

void selfupdate::clean_up(const std::optional<fs::path>& target) {
  fs::path app = target ? *target : mac_bundle().value_or(executable_path());
  if (app.empty()) return;
  if (std::optional<fs::path> launcher = launcher_of(tidy(app))) {
    clean_versions(app, *launcher);
    return;
  }
  // A leftover still held by the old process stays until a later start.
  std::error_code error;
  for (fs::directory_iterator it(tidy(app).parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(TEMP_PREFIX)) discard(it->path());
  }
  if (is_bundle(app)) {
    discard(beside(app, ".old.app"));
    return;
  }
  discard(beside(app, ".old.exe"));
  discard(beside(app, ".new.exe"));
  discard(beside(app, ".new.exe.part"));
}

}  // namespace trailvex
