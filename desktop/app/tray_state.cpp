// The page's side of the controller: the state document, the player's actions and the
// bridge's method table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "catalog.h"
#include "desktop.h"
#include "disk.h"
#include "log.h"
#include "tray.h"

namespace trailvex {

namespace {

// A package's releases as the page draws them: newest first, each with its version label, its
// day and its notes in sections of a title and lines.
ordered_json releases_json(const std::vector<Release>& releases) {
  ordered_json out = ordered_json::array();
  for (const Release& release : releases) {
    ordered_json notes = ordered_json::array();
    for (const NotesSection& section : release.notes)
      notes.push_back(ordered_json{{"title", section.title}, {"items", section.items}});
    out.push_back(
        ordered_json{{"version", release.version}, {"date", release.date}, {"notes", notes}});
  }
  return out;
}

// A build's own notes as the page's `notes` holds them: in the form they were published, a
// plain list of lines or a list of sections of a title (when one was given) and lines.
ordered_json notes_json(const BuildNotes& notes) {
  ordered_json out = ordered_json::array();
  for (const std::string& line : notes.lines) out.push_back(line);
  for (const BuildNotes::Section& section : notes.sections) {
    ordered_json entry = ordered_json::object();
    if (section.title) entry["title"] = *section.title;
    entry["items"] = section.items;
    out.push_back(std::move(entry));
  }
  return out;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The app's own update as the page reads it: {"state", "progress"} (and "text" when it
// failed) or null.
ordered_json app_update_entry(const std::optional<AppUpdate>& update) {
  if (!update) return nullptr;
  const char* stage = update->stage == AppUpdate::Stage::installing ? "installing"
                      : update->stage == AppUpdate::Stage::failed   ? "failed"
                                                                    : "downloading";
  ordered_json entry{{"state", stage},
                     {"progress", update->progress ? ordered_json(*update->progress) : nullptr}};
  if (update->stage == AppUpdate::Stage::failed) entry["text"] = update->text;
  return entry;
}

// How the page reads a row's unlock: null, or an object of `kind` and `text` (when the answer
// gave them as text) and then the server's other members as they came.
ordered_json unlock_json(const std::optional<CatalogUnlock>& unlock) {
  if (!unlock) return nullptr;
  ordered_json out = ordered_json::object();
  if (unlock->kind) out["kind"] = *unlock->kind;
  if (unlock->text) out["text"] = *unlock->text;
  for (const auto& [key, value] : unlock->more.items()) out[key] = value;
  return out;
}

// What the update loop says of every package at once, for one state document.
struct PassFacts {
  bool checking = false;               // a pass runs now
  std::optional<std::string> stopped;  // why the last pass did not reach the packages
  std::map<std::string, std::optional<InstalledBuild>> installed;
  std::map<std::string, std::optional<InstalledBuild>> kept;  // the copies roll_back puts back
  std::map<std::string, UndoStatus> undos;
  std::map<std::string, Hold> holds;
};

const char* undo_text(Undo what) {
  switch (what) {
    case Undo::go_back: return "go_back";
    case Undo::remove: return "remove";
    case Undo::put_back: return "put_back";
  }
  return "remove";
}

// The undos a card offers: going back to the kept earlier build of a ticked addon, letting go
// of a hold, removing an unticked installed addon from AddOns, putting a removed one back;
// with the undo under way (or failed) as the pass last left it.
void add_undos(ordered_json& entry, const std::string& id, bool wanted, bool off,
               const std::optional<std::string>& installed, const PassFacts& pass) {
  const auto kept_it = pass.kept.find(id);
  const std::optional<InstalledBuild> kept =
      kept_it != pass.kept.end() ? kept_it->second : std::nullopt;
  const auto hold = pass.holds.find(id);
  const bool holding = wanted && hold != pass.holds.end();
  entry["held"] = holding;
  entry["go_back"] = wanted && !holding && installed && kept && kept->build != *installed
                         ? ordered_json(kept->version)
                         : ordered_json(nullptr);
  entry["removable"] = off && installed.has_value();
  entry["put_back"] = off && !installed && kept ? ordered_json(kept->version) : nullptr;
  const auto undo = pass.undos.find(id);
  entry["undo"] = undo == pass.undos.end() ? ordered_json(nullptr)
                                           : ordered_json{{"what", undo_text(undo->second.what)},
                                                          {"text", undo->second.text},
                                                          {"failed", undo->second.failed}};
}

// The state and text of an entry. A package the player does not tick is not checked, whatever
// an earlier pass noted; one without a status says what the pass is doing, or why it stopped.
std::pair<std::string, std::string> entry_state(const CatalogEntry& row, bool available,
                                                bool wanted, const PackageStatus* status,
                                                const PassFacts& pass) {
  if (available && !wanted) return {"off", "Not kept up to date."};
  if (status) return {state_text(status->state), status->text};
  if (!available) {
    if (row.unlock && row.unlock->text) return {"locked", *row.unlock->text};
    return {"locked", "Not available to this account."};
  }
  if (pass.checking) return {"pending", "Checking for updates\u2026"};
  if (pass.stopped) return {"error", *pass.stopped};
  return {"pending", "Not checked yet."};
}

// One addon entry of the state document for a catalog row and the update pass's
// status of the package (nothing before the pass has noted it).
ordered_json addon_entry(const CatalogEntry& row, const PackageStatus* status,
                         const PassFacts& pass, const std::vector<std::string>& wanted_ids,
                         const std::vector<CatalogEntry>& rows) {
  const std::string& id = row.id;
  bool available = row.installable();
  ordered_json needs = ordered_json::array();
  for (const std::string& need : row.needs) {
    std::string name = need;
    for (const auto& other : rows)
      if (other.id == need) name = other.name;
    needs.push_back(name);
  }
  const PackageStatus none;
  const PackageStatus& info = status ? *status : none;
  const std::optional<std::string>& channel = info.channel;
  bool testing = !channel || channel->empty() ? row.testing : *channel == "prerelease";
  const std::optional<std::string>& edition =
      info.edition && !info.edition->empty() ? info.edition : row.edition;
  ordered_json edition_name = nullptr;
  if (edition) {
    std::string name = trailvex::edition_name(*edition);
    if (!name.empty()) edition_name = name;
  }
  if (edition_name.is_null()) edition_name = text_or_null(row.edition_name);
  const std::optional<std::string>& offered =
      info.offered_version ? info.offered_version : info.offered;
  const bool wanted =
      available && std::find(wanted_ids.begin(), wanted_ids.end(), id) != wanted_ids.end();
  const bool off = available && !wanted;
  // The installed build is what the client holds, as the last pass read it, whatever the
  // source said since; the status's facts serve only before a pass has read the client.
  std::optional<std::string> installed = info.installed, installed_version = info.installed_version;
  // The folders named on the card are those of the installed build that are in AddOns.
  ordered_json folders = ordered_json::array();
  if (const auto found = pass.installed.find(id); found != pass.installed.end()) {
    installed = found->second ? std::optional(found->second->build) : std::nullopt;
    installed_version = found->second ? std::optional(found->second->version) : std::nullopt;
    if (found->second)
      for (const std::string& folder : found->second->folders) folders.push_back(folder);
  }
  const auto [state, text] = entry_state(row, available, wanted, status, pass);

  ordered_json entry = ordered_json::object();
  entry["id"] = id;
  entry["name"] = row.name;
  entry["about"] = row.about;
  entry["wanted"] = wanted;
  entry["available"] = available;
  entry["unlock"] = unlock_json(row.unlock);
  entry["needs"] = needs;
  entry["state"] = state;
  entry["text"] = text;
  entry["installed"] = installed_version != installed ? text_or_null(installed_version) : nullptr;
  entry["has_old_build"] = installed && installed_version == installed;
  entry["offered"] = off ? nullptr : text_or_null(offered);
  entry["build"] = off ? nullptr : text_or_null(info.offered);
  entry["releases"] = off ? ordered_json::array() : releases_json(info.releases);
  entry["notes"] = off ? ordered_json::array() : notes_json(info.notes);
  entry["game"] = row.game;
  entry["testing"] = testing;
  entry["progress"] = info.progress && !off ? ordered_json(*info.progress) : ordered_json(nullptr);
  entry["upgrade"] = row.upgrade;
  entry["edition_name"] = edition_name;
  entry["folders"] = folders;
  add_undos(entry, id, wanted, off, installed, pass);
  return entry;
}

// How the page's values turn into true or false: false, null, 0, "" (and empty lists and
// objects) are false.
bool truthy(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

// A package id as the page sent it: only text can name a package.
std::string id_of(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Where the folder picker opens: the install root of the client in use (or found), else the
// first install root discovery found, else the place games usually live on this platform.
std::string chooser_start(const Updater& updater) {
  if (std::optional<fs::path> game = updater.known_game()) return game->parent_path().string();
  if (std::optional<Discovery> found = updater.discovery(); found && !found->roots.empty())
    return found->roots.front().string();
  std::error_code ec;
  if (WINDOWS)
    for (const char* usual : {"C:\\Program Files (x86)", "C:\\Program Files"})
      if (fs::is_directory(usual, ec)) return usual;
  if (MAC) return "/Applications";
  return home_dir().string();
}

// The client folders discovery found but could not choose among, for the player to pick one;
// none while a client is chosen or found.
ordered_json client_choices(const std::optional<fs::path>& game,
                            const std::optional<Discovery>& found) {
  ordered_json choices = ordered_json::array();
  if (game || !found) return choices;
  for (const fs::path& client : found->clients) choices.push_back(client.string());
  return choices;
}

// The server's refusals of the Discord account itself, to which the page adds the next step
// (another account, how to join, the member role).
bool refuses_the_account(const std::string& code) {
  return code == "not_member" || code == "no_role";
}

// An id "turned into text": text as it is, anything else as its JSON text.
std::string text_of(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A kept copy's time ("YYYY-MM-DD HH-MM-SS.mmm", UTC) in this computer's time, as the player
// reads it: "3 January 2027, 09:45". The stamp as it is when it cannot be read.
std::string copy_time_text(const std::string& stamp) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d-%2d-%2d", &y, &mo, &d, &h, &mi, &sec) != 6 ||
      mo < 1 || mo > 12)
    return stamp;
  // Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar).
  const int yy = y - (mo <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::time_t at = static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + sec);
  const std::tm local = local_time(at);
  static const char* const MONTHS[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
  char text[64];
  std::snprintf(text, sizeof text, "%d %s %d, %02d:%02d", local.tm_mday, MONTHS[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

std::string utf8_name(const fs::path& path) {
  std::u8string name = path.filename().u8string();
  return std::string(name.begin(), name.end());
}

std::string utf8_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The sign-in as the page reads it; `ended` when no one is signed in because the server
// refused the stored sign-in.
ordered_json signin_entry(const SignInStatus& signin, bool ended) {
  return ordered_json{{"busy", signin.busy},
                      {"url", signin.url ? ordered_json(*signin.url) : nullptr},
                      {"error", signin.error ? ordered_json(*signin.error) : nullptr},
                      {"refused", text_or_null(signin.refused)},
                      {"ended", ended}};
}

// The addon entries, one per catalog row in the catalog's order, each with what the update
// pass last noted of its package (`packages`) and whether the player ticked it (`wanted`).
ordered_json addon_entries(const std::vector<CatalogEntry>& rows,
                           const std::map<std::string, PackageStatus>& packages,
                           const PassFacts& pass, const std::vector<std::string>& wanted) {
  ordered_json addons = ordered_json::array();
  for (const auto& row : rows) {
    const auto status = packages.find(row.id);
    addons.push_back(
        addon_entry(row, status == packages.end() ? nullptr : &status->second, pass, wanted, rows));
  }
  return addons;
}

// One saved file with its kept copies as the page lists them, and the restore asked of it
// (`asked`, null when none).
ordered_json saved_file_entry(const uploads::SavedBackups& file, ordered_json asked) {
  ordered_json copies = ordered_json::array();
  for (const KeptCopy& copy : file.copies)
    copies.push_back({{"copy", utf8_name(copy.path)}, {"at", copy_time_text(copy.stamp)}});
  return {{"file", utf8_text(file.file)},
          {"name", file.name},
          {"copies", copies},
          {"restore", std::move(asked)}};
}

}  // namespace

ordered_json Tray::ui_state() {
  Settings settings = settings_->get();
  std::optional<Session> session = account_->session();
  const std::vector<CatalogEntry> rows = updater_->catalog().entries();
  const std::map<std::string, PackageStatus> packages = updater_->packages();
  const std::optional<uploads::Last> last = uploader_->last();
  std::optional<double> checked_at = updater_->checked_at();
  const PassFacts pass{checking.load(),         updater_->stopped(), updater_->installed_builds(),
                       updater_->kept_builds(), updater_->undos(),   settings.holds};
  double now = unix_now();

  ordered_json state = ordered_json::object();
  state["sharing"] = settings.sharing;
  state["uploaded"] = nullptr;
  if (last)
    state["uploaded"] = last->text + " (" + window::ago(now - static_cast<double>(last->at)) + ")";
  state["logo"] = logo_ref_;
  state["signed_in"] = session.has_value();
  state["name"] = session && session->name ? ordered_json(*session->name) : ordered_json(nullptr);
  state["member"] = updater_->catalog().member() == true;
  state["app_update"] = app_update_entry(app_update());
  state["crest"] = crest_ref_;
  state["welcome"] = !session.has_value() && !settings.skipped_signin;
  state["signin"] = signin_entry(this->signin(), !session && account_->ended());
  state["addons"] = addon_entries(rows, packages, pass, settings.packages);
  state["checking"] = pass.checking;
  state["checked"] =
      checked_at ? ordered_json(window::ago(now - *checked_at)) : ordered_json(nullptr);
  state["check_failed"] = text_or_null(pass.stopped);
  {
    std::lock_guard lock(mutex_);
    const bool dismissed = settings.damaged == dismissed_damage_;
    state["settings_damaged"] = text_or_null(dismissed ? std::nullopt : settings.damaged);
  }
  std::optional<fs::path> game = updater_->known_game();
  state["game"] = game ? ordered_json(game->string()) : ordered_json(nullptr);
  {
    std::lock_guard lock(mutex_);
    state["game_error"] = text_or_null(game_error_);
  }
  state["clients"] = client_choices(game, updater_->discovery());
  {
    std::lock_guard lock(mutex_);
    ordered_json saved = ordered_json::array();
    for (const uploads::SavedBackups& file : saved_) {
      ordered_json asked = nullptr;
      if (restore_ && restore_->file == file.file)
        asked = {{"copy", utf8_name(restore_->copy)},
                 {"at", restore_->at},
                 {"text", restore_->text},
                 {"failed", restore_->failed}};
      saved.push_back(saved_file_entry(file, std::move(asked)));
    }
    state["saved_files"] = saved;
  }
  // Asked for every document: the first-start default and the desktop's own settings change
  // it outside the page. Never throws: an entry it cannot read counts as off.
  start_at_login_ = starts_at_login();
  state["start_with_windows"] = start_at_login_.load();
  state["login_label"] = WINDOWS ? "Start with Windows" : MAC ? "Open at login" : "Start at login";
  // A published build on Linux comes as a Debian package: the app leaves its own updates to
  // the package manager there, and says so; elsewhere it updates itself.
  state["app_updates"] = STAMP && !WINDOWS && !MAC
                             ? ordered_json("Updates come through your package manager.")
                             : ordered_json(nullptr);
  state["version"] = STAMP ? STAMP->build : "dev";
  state["published"] = STAMP ? ordered_json(STAMP->published) : ordered_json(nullptr);
  state["log_file"] = log_path().string();
  // Without a tray icon the page is the one place left to quit from.
  state["tray"] = icon_->hosted();
  return state;
}

// The answer to a poll from a page that holds the document of tag `held`: the tag of the
// document as it is now, and the document only when that tag is another.
ordered_json Tray::state_since(const ordered_json& held) {
  ordered_json state = ui_state();
  const std::string tag = text_tag(json_compact(state));
  ordered_json answer = {{"tag", tag}};
  if (!held.is_string() || held.get<std::string>() != tag) answer["state"] = std::move(state);
  return answer;
}

// ---- Sign-in ----

void Tray::sign_in(std::function<void(const std::string&)> open_browser) {
  if (!open_browser) open_browser = open_browser_;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lock(mutex_);
    if (signin_.busy) return;
    cancel_ = std::make_shared<std::atomic<bool>>(stopping.load());
    cancel = cancel_;
    signin_again_ = false;
    signin_ = SignInStatus{true, std::nullopt, std::nullopt, std::nullopt};
  }
  _start_worker([this, cancel, open_browser] {
    auto opener = [this, open_browser](const std::string& url) {
      {
        std::lock_guard lock(mutex_);
        signin_.url = url;
      }
      open_browser(url);
    };
    std::optional<std::string> name;
    try {
      name = account_->sign_in(opener, SIGN_IN_TIMEOUT, cancel.get());
    } catch (const Error& e) {
      const bool cancelled = e.kind() == Error::Kind::cancelled;
      if (cancelled && _take_signin_again()) {
        _set_signin(SignInStatus{});
        sign_in(open_browser);
        return;
      }
      _set_signin(SignInStatus{
          false, std::nullopt,
          cancelled ? std::nullopt : std::optional<std::string>(sentence(e.what())),
          refuses_the_account(e.server_code()) ? std::optional<std::string>(e.server_code())
                                               : std::nullopt});
      return;
    } catch (const std::exception& e) {
      log_line("sign-in", std::string("failed: ") + e.what());
      _set_signin(SignInStatus{false, std::nullopt,
                               "Sign-in failed: something went wrong inside Trailvex. Try signing "
                               "in again.",
                               std::nullopt});
      return;
    }
    _set_signin(SignInStatus{});
    updater_->signed_in();
    notify("Signed in as " + (name && !name->empty() ? *name : "a guild member") + ".");
    wake.set();
  });
}

// The start link answers once: opened a second time it ends the sign-in, as a link someone
// else opened first. So opening the sign-in again ends this one and begins a new sign-in, with
// a new link, in the same browser.
void Tray::reopen_signin() {
  std::lock_guard lock(mutex_);
  if (!signin_.busy || stopping.load()) return;
  signin_again_ = true;
  cancel_->store(true);
}

bool Tray::_take_signin_again() {
  std::lock_guard lock(mutex_);
  return std::exchange(signin_again_, false) && !stopping.load();
}

void Tray::cancel_signin() {
  std::lock_guard lock(mutex_);
  cancel_->store(true);
}

void Tray::skip_signin() {
  settings_->update([](Settings& s) { s.skipped_signin = true; });
}

void Tray::dismiss_settings_notice() {
  std::optional<std::string> damaged = settings_->get().damaged;
  std::lock_guard lock(mutex_);
  if (damaged) dismissed_damage_ = damaged;
}

void Tray::sign_out() {
  account_->sign_out();
  settings_->update([](Settings& s) { s.skipped_signin = false; });
}

// ---- Choices ----

void Tray::set_wanted(const std::string& package, bool on) {
  const Package* record = find_package(package);
  if (!record) return;
  if (on && !updater_->catalog().installable(package)) return;
  settings_->update([&](Settings& s) {
    std::vector<std::string> ids = s.packages;
    if (on) {
      ids.push_back(package);
      ids.insert(ids.end(), record->needs.begin(), record->needs.end());
    } else {
      std::erase(ids, package);
      std::erase_if(ids, [&](const std::string& id) {
        const Package* other = find_package(id);
        return other &&
               std::find(other->needs.begin(), other->needs.end(), package) != other->needs.end();
      });
    }
    std::vector<std::string> ordered;
    for (const auto& [id, _] : PACKAGES)
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) ordered.push_back(id);
    s.packages = std::move(ordered);
  });
  wake.set();
}

void Tray::set_game(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(utf8_path(folder) / "Interface" / "AddOns", ec)) {
    // The folder's name as this system writes paths.
    const std::string refused = folder + " has no " +
                                (WINDOWS ? "Interface\\AddOns" : "Interface/AddOns") +
                                " folder. Pick the client folder, such as _classic_beta_.";
    {
      std::lock_guard lock(mutex_);
      game_error_ = refused;
    }
    notify(refused);
    return;
  }
  settings_->update([&](Settings& s) { s.game = folder; });
  {
    std::lock_guard lock(mutex_);
    game_error_.reset();
  }
  wake.set();
}

void Tray::update_now(const std::string& package) {
  if (!find_package(package)) return;
  updater_->force(package);
  wake.set();
}

// A refusal reaches the page as the player reads it: the switch by its name, the system's
// reason in their words and what to do; the detail goes to the log.
void Tray::set_start(bool on) {
  try {
    set_start_at_login(on);
  } catch (...) {
    start_at_login_ = starts_at_login();
    const std::string doing = std::string("Trailvex could not change ") +
                              (WINDOWS ? "Start with Windows" : "Start at login");
    Error error = as_error(std::current_exception(), doing);
    log_error("failure", error);
    if (error.kind() == Error::Kind::unexpected) error = Error(Error::Kind::unexpected, doing);
    if (error.says_next()) throw error;  // the refusal names the folder and its own step
    throw Error(error.kind(),
                full_stop(error.what()) + " Try the switch again; Trailvex's log has the details.");
  }
  start_at_login_ = starts_at_login();
}

void Tray::set_sharing(bool on) {
  settings_->update([&](Settings& s) { s.sharing = on; });
  uploader_->set_told_off(false);
  if (on) _start_worker([this] { uploader_->tell_on(); });
  upload_wake.set();
}

void Tray::open_addons() {
  fs::path game;
  try {
    game = updater_->game();
  } catch (const Error& e) {
    notify(sentence(e.what()));
    return;
  }
  open_folder(game / "Interface" / "AddOns");
}

void Tray::open_backups() {
  const fs::path folder = backups_dir();
  try {
    disk().make_folder(folder);  // the player may look before the first copy is kept
  } catch (const fs::filesystem_error& e) {
    const Error error = disk_error(e, "Could not make the backups folder");
    log_error("failure", error);
    notify(player_text(error));
    return;
  }
  open_folder(folder);
}

// ---- Undo ----

void Tray::go_back(const std::string& package) {
  if (!find_package(package)) return;
  updater_->ask(package, Undo::go_back);
  wake.set();
}

void Tray::let_go(const std::string& package) {
  if (!find_package(package)) return;
  updater_->let_go(package);
  wake.set();
}

void Tray::remove_addon(const std::string& package) {
  if (!find_package(package)) return;
  updater_->ask(package, Undo::remove);
  wake.set();
}

void Tray::put_back(const std::string& package) {
  if (!find_package(package)) return;
  updater_->ask(package, Undo::put_back);
  wake.set();
}

void Tray::restore_saved(const std::string& file, const std::string& copy) {
  {
    std::lock_guard lock(mutex_);
    auto listed = std::find_if(saved_.begin(), saved_.end(), [&](const uploads::SavedBackups& f) {
      return utf8_text(f.file) == file;
    });
    if (listed == saved_.end()) return;
    auto kept = std::find_if(listed->copies.begin(), listed->copies.end(),
                             [&](const KeptCopy& c) { return utf8_name(c.path) == copy; });
    if (kept == listed->copies.end()) return;
    restore_ =
        RestoreAsk{listed->file, kept->path, listed->name, copy_time_text(kept->stamp), "", false};
  }
  upload_wake.set();
}

void Tray::_restore_asked(const fs::path& game) {
  std::optional<RestoreAsk> ask;
  {
    std::lock_guard lock(mutex_);
    ask = restore_;
  }
  if (!ask || ask->failed) return;
  auto ended = [&](std::optional<std::string> text, bool failed) {
    std::lock_guard lock(mutex_);
    if (!restore_ || restore_->file != ask->file || restore_->copy != ask->copy) return;
    if (text) {
      restore_->text = *text;
      restore_->failed = failed;
    } else {
      restore_.reset();
    }
  };
  try {
    uploader_->restore(game, ask->file, ask->copy);
  } catch (...) {
    const Error error = as_error(std::current_exception(), "could not put the saved file back");
    // The game runs, or another copy of the app changes the client: it waits.
    const bool waits = error.kind() == Error::Kind::busy;
    if (!waits) log_error("restore", error);
    ended(sentence(player_text_by_hand(error)), !waits);
    return;
  }
  ended(std::nullopt, false);
  notify(ask->name + " is back as it was on " + ask->at +
         ". The file it replaced is kept with your other copies.");
}

void Tray::_list_backups(const fs::path& game) {
  std::vector<uploads::SavedBackups> listed;
  try {
    listed = uploads::saved_backups(game);
  } catch (const std::exception& e) {
    log_line("restore", std::string("cannot list the kept copies: ") + e.what());
    return;
  }
  std::lock_guard lock(mutex_);
  saved_ = std::move(listed);
}

// ---- The bridge ----

namespace {

// The page's arguments: a JSON list, anything else read as none.
class Args {
 public:
  explicit Args(const ordered_json& args) : list_(args.is_array() ? &args : nullptr) {}
  bool empty() const { return !list_ || list_->empty(); }
  std::optional<ordered_json> operator[](size_t i) const {
    if (list_ && i < list_->size()) return (*list_)[i];
    return std::nullopt;
  }

 private:
  const ordered_json* list_;
};

using Handler = std::function<ordered_json(Tray&, const Args&)>;

}  // namespace

// One method of the page's bridge: its name, whether it answers from memory at once (see
// `Bridge::quick`), and what it does with the page's arguments. An action answers null.
struct Tray::Method {
  const char* name;
  bool quick;
  Handler handler;
};

namespace {

Handler act(void (*run)(Tray&, const Args&)) {
  return [run](Tray& tray, const Args& args) {
    run(tray, args);
    return ordered_json(nullptr);
  };
}

// Runs `then` with the page's first argument, when it gave one.
template <typename Then>
void with_first(const Args& args, Then then) {
  if (std::optional<ordered_json> first = args[0]) then(*first);
}

}  // namespace

const std::vector<Tray::Method>& Tray::_methods() {
  static const std::vector<Method> table = {
      {"state", true,
       [](Tray& t, const Args& a) { return a.empty() ? t.ui_state() : t.state_since(*a[0]); }},
      {"sign_in", false, act([](Tray& t, const Args&) { t.sign_in(); })},
      {"reopen_signin", false, act([](Tray& t, const Args&) { t.reopen_signin(); })},
      {"cancel_signin", false, act([](Tray& t, const Args&) { t.cancel_signin(); })},
      {"skip_signin", false, act([](Tray& t, const Args&) { t.skip_signin(); })},
      {"sign_out", false, act([](Tray& t, const Args&) { t.sign_out(); })},
      {"dismiss_settings_notice", false,
       act([](Tray& t, const Args&) { t.dismiss_settings_notice(); })},
      {"set_wanted", false, act([](Tray& t, const Args& a) {
         auto package = a[0], on = a[1];
         if (package && on) t.set_wanted(id_of(*package), truthy(*on));
       })},
      {"check_now", false, act([](Tray& t, const Args&) { t.wake.set(); })},
      {"open_addons", false, act([](Tray& t, const Args&) { t.open_addons(); })},
      {"pick_game", false, act([](Tray& t, const Args& a) { t._pick_game(a[0]); })},
      {"update_now", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& package) { t.update_now(text_of(package)); });
       })},
      {"toggle_start", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& on) { t.set_start(truthy(on)); });
       })},
      {"toggle_sharing", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& on) { t.set_sharing(truthy(on)); });
       })},
      {"open_backups", false, act([](Tray& t, const Args&) { t.open_backups(); })},
      {"quit", false, act([](Tray& t, const Args&) { t.quit(); })},
      {"go_back", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& package) { t.go_back(id_of(package)); });
       })},
      {"let_go", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& package) { t.let_go(id_of(package)); });
       })},
      {"remove_addon", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& package) { t.remove_addon(id_of(package)); });
       })},
      {"put_back", false, act([](Tray& t, const Args& a) {
         with_first(a, [&](const ordered_json& package) { t.put_back(id_of(package)); });
       })},
      {"restore_saved", false, act([](Tray& t, const Args& a) {
         auto file = a[0], copy = a[1];
         if (file && copy && file->is_string() && copy->is_string())
           t.restore_saved(file->get<std::string>(), copy->get<std::string>());
       })},
      {"image", true,
       [](Tray& t, const Args& a) -> ordered_json {
         const std::string ref = id_of(a[0].value_or(nullptr));
         if (ref == t.logo_ref_) return t.logo_;
         if (ref == t.crest_ref_) return t.crest_;
         throw BridgeRefused("no such image: " + ref);
       }},
  };
  return table;
}

void Tray::_pick_game(const std::optional<ordered_json>& listed) {
  if (listed) {
    // A client the page listed from discovery, picked with a click: only one of those is
    // taken, so a page cannot point the app at a folder of its choosing.
    const std::optional<Discovery> found = updater_->discovery();
    const std::string folder = text_of(*listed);
    if (found && std::any_of(found->clients.begin(), found->clients.end(),
                             [&](const fs::path& client) { return client.string() == folder; }))
      set_game(folder);
  } else if (window_) {
    if (std::optional<std::string> chosen = window_->choose_folder(chooser_start(*updater_)))
      set_game(*chosen);
  }
}

Bridge Tray::api() {
  Bridge bridge;
  for (const Method& method : _methods()) {
    bridge.methods.push_back(method.name);
    if (method.quick) bridge.quick.push_back(method.name);
  }
  bridge.call = [this](const std::string& method, const ordered_json& args) {
    return call(method, args);
  };
  return bridge;
}

ordered_json Tray::call(const std::string& method, const ordered_json& args) {
  const std::vector<Method>& methods = _methods();
  auto row = std::find_if(methods.begin(), methods.end(),
                          [&](const Method& m) { return method == m.name; });
  if (row == methods.end()) throw BridgeRefused("no such method: " + method);
  return row->handler(*this, Args(args));
}

}  // namespace trailvex
