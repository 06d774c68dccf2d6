// The refusal explanation and its sentences, the same on every system; the platform files
// (disk_refusal_win.cpp, disk_refusal_posix.cpp) read the system's codes and ask who holds
// a file.
#include "disk_refusal.h"
#include "disk.h"

#include "disk_refusal_testing.h"

namespace trailvex::refusal {

namespace {

std::string shown(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The folder whose rights decide a change to `path`: the folder itself when it exists, else
// the nearest one above it that does.
fs::path governing_folder(const fs::path& path) {
  fs::path at = path;
  while (!at.empty() && !files::folder(at)) {
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  return at.empty() ? path.parent_path() : at;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

}  // namespace

Refusal explain(const fs::path& path, const std::error_code& error) {
  Code code = classify(error);
  if (code == Code::other) return {};
  if (code != Code::no_rights && files::present(path)) {
    if (std::optional<fs::path> file = held_file(path)) return {Kind::held, *file, holders(*file)};
  }
  if (code == Code::held) return {Kind::held, path, holders(path)};
  // Refused, and no program holds anything there: the account lacks the right. A name that
  // exists is changed through its folder, so the folder above it is the one to name.
  fs::path folder = files::present(path) ? path.parent_path() : governing_folder(path);
  return {Kind::no_rights, folder, {}};
}

std::optional<std::string> message(const Refusal& refusal) {
  const std::string where = shown(refusal.path);
  // One next step, said once: the player acts, then asks for the check.
  const std::string then = "then choose Check now.";
  switch (refusal.kind) {
    case Kind::held:
      if (!refusal.programs.empty()) {
        const std::string who = joined(refusal.programs);
        return "Trailvex could not change " + where + ": " + who +
               (refusal.programs.size() == 1 ? " has" : " have") + " it open. Close " + who +
               " or wait until it is done, " + then;
      }
      return "Trailvex could not change " + where +
             ": another program has it open, most likely the game or an antivirus scan. Close "
             "the game, wait a minute, " +
             then;
    case Kind::no_rights:
      if (WINDOWS)
        return "Your Windows account may not change files in " + where +
               ". Give it that right: right-click the folder, choose Properties, Security, "
               "Edit, select Users and tick Modify, " +
               then;
      return "Your account may not change files in " + where + ". Give it the right to, " + then;
    case Kind::other: break;
  }
  return std::nullopt;
}

std::optional<std::string> message_for(const fs::filesystem_error& error) {
  return message(explain(error.path1(), error.code()));
}

}  // namespace trailvex::refusal

namespace trailvex {

// Declared with the disk seam (disk.h); it lives here, with the refusal's sentences.
Error disk_error(const fs::filesystem_error& error, const std::string& doing) {
  const Error::Kind kind = disk_kind(error.code());
  // A refusal that can be looked into says which file, which program or which folder.
  if (std::optional<std::string> refused = refusal::message_for(error))
    return Error(kind, doing + ". " + *refused).with_detail(error.what()).saying_what_next();
  const PlayerWords* words = player_words(kind);
  return Error(kind,
               doing + ": " + std::string(words ? words->reason : "a file could not be changed"))
      .with_detail(error.what());
}

Error as_error(std::exception_ptr failure, const std::string& doing) {
  const std::string fault = doing + ": something went wrong inside Trailvex";
  if (!failure) return Error(Error::Kind::unexpected, fault).with_detail("no exception was caught");
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const fs::filesystem_error& e) {
    return disk_error(e, doing);
  } catch (const std::exception& e) {
    return Error(Error::Kind::unexpected, fault).with_detail(e.what());
  } catch (...) {
    return Error(Error::Kind::unexpected, fault).with_detail("an exception of no known type");
  }
}

}  // namespace trailvex
