// The update pass: per ticked package, install now, hold back until the game closes, or
// report; with each notice said once per run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "auth.h"
#include "catalog.h"
#include "games.h"
#include "install.h"
#include "service.h"
#include "desktop.h"
#include "disk.h"
#include "log.h"

namespace trailvex {

namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Unix seconds as YYYY-MM-DDTHH:MM:SSZ, the form manifests compare their times in.
std::string utc_text(double unix_seconds) {
  using namespace std::chrono;
  return trailvex::utc_text(
      system_clock::time_point(seconds(static_cast<std::int64_t>(std::floor(unix_seconds)))));
}

}  // namespace

const char* state_text(PackageState state) {
  switch (state) {
    case PackageState::locked: return "locked";
    case PackageState::needs: return "needs";
    case PackageState::signin: return "signin";
    case PackageState::none: return "none";
    case PackageState::error: return "error";
    case PackageState::current: return "current";
    case PackageState::waiting: return "waiting";
    case PackageState::downloading: return "downloading";
    case PackageState::installing: return "installing";
    case PackageState::installed: return "installed";
    case PackageState::held: return "held";
  }
  return "error";
}

// ---- Updater ----

Updater::Updater(SharedSettings& settings, std::optional<std::vector<std::string>> keys,
                 Running running, std::optional<BuildStamp> app, Account* account,
                 std::shared_ptr<Catalog> catalog)
    : settings_(settings),
      keys_(std::move(keys)),
      running_(running ? std::move(running) : Running(game_running)),
      stamp_(std::move(app)),
      account_(account),
      catalog_(std::move(catalog)),
      now_(unix_now),
      seen_(settings.get().path
                ? std::optional<fs::path>(settings.get().path->parent_path() / "seen.json")
                : std::nullopt) {
  if (!catalog_) {
    std::optional<fs::path> cache;
    Settings current_settings = settings_.get();
    if (account_ && current_settings.path)
      cache = current_settings.path->parent_path() / "catalog.json";
    catalog_ = std::make_shared<Catalog>(cache);
  }
}

fs::path Updater::game() const {
  Settings settings = settings_.get();
  if (settings.game && !settings.game->empty()) return utf8_path(*settings.game);
  Discovery found = discover();
  std::optional<fs::path> picked = found.picked;
  {
    std::lock_guard lock(mutex_);
    found_ = picked;
    discovery_ = std::move(found);
  }
  if (picked) return *picked;
  // Said in the words of the page, whose "Game folder" lists what was found, by the app of
  // itself: the tray puts no name before these.
  if (found.clients.size() > 1)
    throw Error(Error::Kind::no_game,
                "Trailvex found more than one game folder; choose the one you play under Game "
                "folder in the Trailvex window.");
  throw Error(Error::Kind::no_game,
              "Trailvex found no game folder; choose yours with Choose\u2026 under Game folder in "
              "the Trailvex window.");
}

std::optional<fs::path> Updater::known_game() const {
  Settings settings = settings_.get();
  if (settings.game && !settings.game->empty()) return utf8_path(*settings.game);
  std::lock_guard lock(mutex_);
  return found_;
}

std::optional<Discovery> Updater::discovery() const {
  std::lock_guard lock(mutex_);
  return discovery_;
}

int Updater::next_delay() const {
  std::lock_guard lock(mutex_);
  if (!waiting_.empty()) return WAITING_EVERY;
  for (const auto& [package, undo] : undos_)
    if (!undo.failed) return WAITING_EVERY;
  for (const auto& [package, status] : packages_)
    if (status.channel == "prerelease") return WAITING_EVERY;
  return CHECK_EVERY;
}

void Updater::signed_in() {
  std::lock_guard lock(mutex_);
  std::erase_if(said_, [](const auto& said) { return std::get<0>(said) == EventKind::signin; });
}

std::string PassStatus::text() const {
  std::string joined;
  for (const Line& line : lines) joined += (joined.empty() ? "" : "\n") + line.text;
  return joined;
}

PassStatus Updater::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Updater::set_status(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_ = PassStatus{{{"", text, false}}};
  stopped_ = text;
}

std::optional<std::string> Updater::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::map<std::string, std::optional<InstalledBuild>> Updater::installed_builds() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::map<std::string, PackageStatus> Updater::packages() const {
  std::lock_guard lock(mutex_);
  return packages_;
}

std::optional<double> Updater::checked_at() const {
  std::lock_guard lock(mutex_);
  return checked_at_;
}

std::map<std::string, std::string> Updater::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::set<std::string> Updater::forced() const {
  std::lock_guard lock(mutex_);
  return forced_;
}

void Updater::force(const std::string& package) {
  std::lock_guard lock(mutex_);
  forced_.insert(package);
}

void Updater::ask(const std::string& package, Undo what) {
  std::lock_guard lock(mutex_);
  undos_[package] = UndoStatus{what, "", false};
}

std::map<std::string, UndoStatus> Updater::undos() const {
  std::lock_guard lock(mutex_);
  return undos_;
}

std::map<std::string, std::optional<InstalledBuild>> Updater::kept_builds() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool Updater::let_go(const std::string& package) {
  if (!settings_.get().holds.count(package)) return false;
  settings_.update([&](Settings& s) { s.holds.erase(package); });
  return true;
}

std::string held_text(const Hold& hold) {
  return "Kept at " + hold.version + " (you went back from " + hold.from_version +
         "). Trailvex offers builds newer than " + hold.from_version + "; Let go to take " +
         hold.from_version + " again.";
}

void Updater::_note(const std::string& package, PackageState state, const std::string& text,
                    const Manifest* current, const Manifest* offered,
                    std::optional<double> progress) {
  std::lock_guard lock(mutex_);
  PackageStatus& status = packages_[package];
  status.state = state;
  status.text = text;
  const bool moving = state == PackageState::downloading || state == PackageState::installing;
  status.progress = moving ? progress : std::nullopt;
  if (!current && !offered) return;
  // `current` is always what the client holds now: the record read before the check, or
  // the one an install or `remember` just wrote.
  installed_[package] = current ? std::optional<InstalledBuild>(InstalledBuild{
                                      current->build, current->label(), current->addons})
                                : std::nullopt;
  const Manifest& base = offered ? *offered : *current;
  const auto build = [](const Manifest* m) {
    return m ? std::optional<std::string>(m->build) : std::nullopt;
  };
  const auto label = [](const Manifest* m) {
    return m ? std::optional<std::string>(m->label()) : std::nullopt;
  };
  status.installed = build(current);
  status.offered = build(offered);
  status.installed_version = label(current);
  status.offered_version = label(offered);
  status.published = offered ? offered->published : std::nullopt;
  status.notes = offered ? offered->build_notes : BuildNotes{};
  status.releases = offered ? offered->releases : std::vector<Release>{};
  status.edition = base.edition;
  status.channel = base.channel;
}

std::vector<Event>& Updater::_once(std::vector<Event>& events, const Event& event) {
  std::lock_guard lock(mutex_);
  if (said_.insert({event.kind, event.package, event.text}).second) events.push_back(event);
  return events;
}

std::optional<std::string> Updater::_token(std::vector<Event>& events) {
  if (!account_) return std::nullopt;
  try {
    return account_->token();
  } catch (const Error& e) {
    _once(events, Event{EventKind::signin, "", sentence(e.what())});
    return std::nullopt;
  }
}

void Updater::_refresh_catalog(std::optional<std::string>& token) {
  std::optional<Error> failed = catalog_->refresh(account_->server(), token);
  const bool refused = failed && (failed->kind() == Error::Kind::sign_in_needed ||
                                  failed->kind() == Error::Kind::sign_in_expired);
  if (!token || !refused) {
    // The last answer serves on; the page shows its rows. Why the list is old is for the log.
    if (failed) log_error("catalog", *failed);
    return;
  }
  try {
    token = account_->refresh().token;
  } catch (const Error& e) {
    // Refused: the account has forgotten the sign-in and says so. Out of reach: the old token
    // stays for the packages, whose own answers tell.
    log_error("catalog", e);
    if (!account_->session()) token.reset();
    return;
  }
  if (std::optional<Error> again = catalog_->refresh(account_->server(), token))
    log_error("catalog", *again);
}

void Updater::recover() {
  fs::path client;
  try {
    client = game();
  } catch (const Error&) {
    return;  // no game client can be told: nothing to put right
  }
  std::vector<Event> ignored;
  _recover(client, ignored);
}

// A client another copy of the app is changing, or a swap that cannot be told apart, is
// left as it is; the installs of this pass say so.
void Updater::_recover(const fs::path& client, std::vector<Event>& events) {
  try {
    recover_all(client);
    clear_carry_leftovers(client);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::busy)
      _once(events, Event{EventKind::error, "", sentence(e.what())});
  }
}

std::vector<Event> Updater::check() {
  std::vector<Event> events;
  fs::path client;
  std::optional<PassStatus::Line> no_client;
  Settings settings = settings_.get();
  records_.clear();  // each record is read once a pass, when first needed
  if (settings.damaged) _once(events, Event{EventKind::error, "", DAMAGED_NOTICE});
  try {
    client = game();
  } catch (const Error& e) {
    no_client = PassStatus::Line{"", sentence(e.what()), e.kind() == Error::Kind::no_game};
  }
  if (!no_client) {
    _recover(client, events);
    _undo(client, settings.packages, events);
  }
  if (settings.active_source().empty())
    return _stop({"", "No build source set", false},
                 Event{EventKind::error, "", "No build source set yet."}, events);
  if (no_client) {
    log_line("pass", no_client->text);
    return _stop(*no_client, Event{EventKind::error, "", no_client->text}, events);
  }
  _read_installed(client);
  if (!running_()) {
    try {
      move_saved_settings(client);
    } catch (const Error& e) {
      // No room, or another copy holds the client (which the installs say): the old files
      // stay, and the next pass tries again.
      if (e.kind() != Error::Kind::busy)
        _once(events, Event{EventKind::error, "", sentence(e.what())});
    }
  }

  std::optional<std::string> token = _token(events);
  if (account_) _refresh_catalog(token);
  _forget_unticked(settings.packages);

  PassStatus status;
  // When every package asked of the source failed (it cannot be reached, say), so did the
  // pass: its reason is the first failure's.
  int asked = 0;
  std::vector<std::string> failures;
  for (const std::string& package : settings.packages) {
    if (!find_package(package)) continue;
    std::optional<std::string> line = _held_back(package, settings);
    if (!line) {
      ++asked;
      try {
        line = _check_signed(client, package, events, token);
      } catch (const Error& e) {
        line = _failed(package, e, events);
        if (packages().at(package).state == PackageState::error)
          failures.push_back(sentence(player_text(e)));
      }
    }
    status.lines.push_back({package, *line, display_name(package) == APP_NAME});
  }
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    stopped_ = asked > 0 && static_cast<int>(failures.size()) == asked
                   ? std::optional<std::string>(failures.front())
                   : std::nullopt;
    checked_at_ = now_();
  }
  // What the installs and undos of this pass left, for the cards' undo buttons.
  _read_installed(client);
  log_line("pass", status.lines.empty() ? "no addon ticked" : status.text());
  return events;
}

// The page's undos. A removal waits while the game runs (it would lose the addon under the
// running game); a put-back is like a first install and is made at once. Going back is made
// by the package's check, from the hold written here first: a stop in between goes back at
// the next pass, and the hold names builds as the client holds them now.
void Updater::_undo(const fs::path& client, const std::vector<std::string>& ticked,
                    std::vector<Event>& events) {
  std::map<std::string, UndoStatus> asked = undos();
  for (const auto& [package, undo] : asked) {
    if (undo.failed || !find_package(package)) continue;
    const bool is_ticked = std::find(ticked.begin(), ticked.end(), package) != ticked.end();
    const std::string name = display_name(package);
    try {
      if (undo.what == Undo::go_back) {
        const std::optional<Manifest> recorded = _record(client, package);
        std::optional<Manifest> kept = installer::kept(client, package);
        if (is_ticked && recorded && kept) {
          const Hold hold{kept->build, kept->label(), recorded->build, recorded->label(),
                          recorded->published.value_or("")};
          settings_.update([&, id = package](Settings& s) { s.holds[id] = hold; });
          log_line("undo", package + ": going back from " + recorded->build + " to " + kept->build);
        } else if (is_ticked) {
          throw Error("Trailvex has no earlier copy of " + name + " to go back to any more.");
        }
        _undone(package, std::nullopt);
        continue;
      }
      // Ticked again: the pass keeps it installed.
      if (is_ticked) {
        _undone(package, std::nullopt);
        continue;
      }
      if (undo.what == Undo::remove) {
        if (running_()) {
          _undone(package,
                  UndoStatus{Undo::remove, "Removes from AddOns when you close the game.", false});
          continue;
        }
        records_.erase(package);
        installer::remove(client, package);
        records_[package] = std::nullopt;
        let_go(package);
        log_line("undo", package + " removed from " + client.string());
        events.push_back(Event{EventKind::installed, package,
                               name + " is out of AddOns. Put back brings it back as it was."});
      } else {
        std::optional<Manifest> kept = installer::kept(client, package);
        records_.erase(package);
        const std::string build = roll_back(client, package);
        const bool known = kept && kept->build == build;
        if (known) records_[package] = kept;  // what roll_back recorded
        const std::string label = known ? kept->label() : build;
        log_line("undo", package + " " + build + " put back into " + client.string());
        events.push_back(Event{EventKind::installed, package,
                               name + " " + label + " is back in AddOns." +
                                   (running_() ? " Restart the game fully to load it."
                                               : " It loads next time you start the game.")});
      }
      _undone(package, std::nullopt);
    } catch (const Error& e) {
      log_error("undo", Error(e.kind(), name + ": " + e.what()).with_detail(e.detail()));
      _undone(package, UndoStatus{undo.what, sentence(player_text_by_hand(e)), true});
    } catch (const fs::filesystem_error& e) {
      const Error error =
          disk_error(e, undo.what == Undo::remove ? "could not move the addon out of AddOns"
                                                  : "could not put the addon back");
      log_error("undo", error);
      _undone(package, UndoStatus{undo.what, sentence(player_text_by_hand(error)), true});
    }
  }
}

// Records how an undo ended (nothing: done or dropped), unless the player asked another of
// the package meanwhile.
void Updater::_undone(const std::string& package, std::optional<UndoStatus> status) {
  std::lock_guard lock(mutex_);
  auto it = undos_.find(package);
  if (it == undos_.end() || (status && it->second.what != status->what)) return;
  if (status)
    it->second = *status;
  else
    undos_.erase(it);
}

// A pass that cannot reach the packages: its reason replaces every ticked package's status
// (the installed builds' facts stay), so no card goes on saying what an earlier pass found.
std::vector<Event>& Updater::_stop(const PassStatus::Line& status, const Event& event,
                                   std::vector<Event>& events) {
  {
    std::lock_guard lock(mutex_);
    status_ = PassStatus{{status}};
    stopped_ = event.text;
  }
  for (const std::string& package : settings_.get().packages)
    if (find_package(package)) _note(package, PackageState::error, event.text);
  return _once(events, event);
}

// What the client holds, read before any source is asked, so that the installed builds show
// whatever the source answers (or when it cannot be reached). A record that cannot be read
// leaves the package's earlier facts; its check tells why.
void Updater::_read_installed(const fs::path& client) {
  std::map<std::string, std::optional<InstalledBuild>> found, kept;
  const auto build_of = [](const std::optional<Manifest>& manifest) {
    return manifest ? std::optional<InstalledBuild>(
                          InstalledBuild{manifest->build, manifest->label(), {}})
                    : std::nullopt;
  };
  for (const auto& [package, record] : PACKAGES) {
    try {
      kept[package] = build_of(installer::kept(client, package));
      const std::optional<Manifest>& manifest = _record(client, package);
      if (!manifest) {
        found[package] = std::nullopt;
        continue;
      }
      InstalledBuild build{manifest->build, manifest->label(), {}};
      std::error_code ec;
      for (const std::string& folder : manifest->addons)
        if (fs::is_directory(client / "Interface" / "AddOns" / utf8_path(folder), ec))
          build.folders.push_back(folder);
      found[package] = std::move(build);
    } catch (const Error&) {
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [package, build] : found) installed_[package] = std::move(build);
  kept_ = std::move(kept);
}

const std::optional<Manifest>& Updater::_record(const fs::path& client,
                                                const std::string& package) {
  auto it = records_.find(package);
  if (it == records_.end()) it = records_.emplace(package, installed(client, package)).first;
  return it->second;
}

// A package the player no longer ticks has no status to show.
void Updater::_forget_unticked(const std::vector<std::string>& ticked) {
  std::lock_guard lock(mutex_);
  std::erase_if(packages_, [&](const auto& entry) {
    return std::find(ticked.begin(), ticked.end(), entry.first) == ticked.end();
  });
}

// The line for a package that is not checked at all: the catalog does not offer
// it, or a package it needs is not ticked. Nothing when it is to be checked.
std::optional<std::string> Updater::_held_back(const std::string& package,
                                               const Settings& settings) {
  const Package& record = *find_package(package);
  if (!catalog_->installable(package)) {
    std::string reason = catalog_->locked_reason(package).value_or("Not offered to this account.");
    _note(package, PackageState::locked, reason);
    return record.name + ": " + reason;
  }
  std::string names;
  for (const std::string& need : record.needs)
    if (std::find(settings.packages.begin(), settings.packages.end(), need) ==
        settings.packages.end())
      names += (names.empty() ? "" : ", ") + display_name(need);
  if (names.empty()) return std::nullopt;
  _note(package, PackageState::needs, "Needs " + names + ". Tick it too.");
  return record.name + ": needs " + names;
}

// _check, once more with a renewed token when the source says the sign-in has
// expired.
std::string Updater::_check_signed(const fs::path& client, const std::string& package,
                                   std::vector<Event>& events, std::optional<std::string>& token) {
  try {
    return _check(client, package, events, token);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::sign_in_expired || !account_) throw;
    token = account_->refresh().token;
    return _check(client, package, events, token);
  }
}

// Notes a failed check and tells it (a sign-in once, no build quietly); the
// status line. The detail goes to the log.
std::string Updater::_failed(const std::string& package, const Error& error,
                             std::vector<Event>& events) {
  const std::string name = display_name(package);
  log_error("failure", Error(error.kind(), name + ": " + error.what())
                           .with_code(error.server_code())
                           .with_detail(error.detail()));
  const Error::Kind kind = error.kind();
  if (kind == Error::Kind::sign_in_needed || kind == Error::Kind::sign_in_expired ||
      kind == Error::Kind::auth) {
    _note(package, PackageState::signin, "Sign in with Discord to get this addon.");
    // A source that only wants a sign-in says nothing the first sentence does not, nor does a
    // renewal refused for want of one ("Sign in with Discord again."); an expired or refused
    // one says why.
    const bool step_only =
        kind == Error::Kind::sign_in_needed || error.server_code() == "signin_required";
    const std::string why = step_only ? "" : " " + sentence(error.what());
    _once(events,
          Event{EventKind::signin, package, "Sign in with Discord to get " + name + "." + why});
    return name + ": sign in with Discord";
  }
  if (kind == Error::Kind::not_published) {
    _note(package, PackageState::none, "No build published yet.");
    return name + ": no build published yet";
  }
  const std::string message = player_text(error);
  _note(package, PackageState::error, sentence(message));
  _once(events, Event{EventKind::error, package, name + ": " + full_stop(message)});
  return name + ": " + message;
}

std::string Updater::_check(const fs::path& client, const std::string& package,
                            std::vector<Event>& events, std::optional<std::string>& token) {
  const Settings settings = settings_.get();
  const std::string source = settings.active_source();
  std::optional<Hold> hold;
  if (auto it = settings.holds.find(package); it != settings.holds.end()) hold = it->second;
  const std::optional<Manifest> recorded = _record(client, package);
  // Going back uses the player's own copy, whatever the source offers or can be reached.
  if (hold && recorded && recorded->build == hold->from && recorded->build != hold->build)
    return _go_back(client, package, *recorded, *hold, events);
  // A hold on builds the client no longer holds (installed by hand, removed) holds nothing.
  if (hold && (!recorded || recorded->build != hold->build)) {
    log_line("undo", package + ": the hold at " + hold->build + " ends, " +
                         (recorded ? recorded->build : std::string("nothing")) + " is installed");
    let_go(package);
    hold.reset();
  }
  const Manifest offered = release::latest(source, package, keys_, token);
  _trust(package, recorded, offered);
  if (hold) {
    if (offered.published.value_or("") <= hold->from_published)
      return _keep_held(package, *recorded, offered, *hold);
    // A build newer than the one the player went back from ends the hold, once.
    let_go(package);
    _once(events, Event{EventKind::installed, package,
                        display_name(package) + " " + offered.label() + " is out, newer than " +
                            hold->from_version + ", so Trailvex no longer keeps you at " +
                            hold->version + "."});
  }
  const bool switching = recorded && recorded->channel_name() != offered.channel_name();
  // An older build is taken only by a tester leaving the test channel for the release: a test
  // build older than the installed release is stale.
  if (recorded && new_is_older(*recorded, offered) &&
      (!switching || recorded->channel_name() == "release"))
    return _keep_newer(package, *recorded, offered);
  if (installer::needs(recorded, offered) == Needs::nothing &&
      local_changes(client, *recorded).empty())
    return _up_to_date(client, package, recorded, offered);
  bool was_forced;
  {
    std::lock_guard lock(mutex_);
    was_forced = forced_.erase(package) > 0;
  }
  if (installer::needs(recorded, offered) == Needs::restart && recorded && !was_forced &&
      running_())
    return _wait_for_game(package, *recorded, offered, events);
  return _install(client, package, recorded, offered, switching, events, token);
}

// Puts the kept earlier copy back for a package the player went back with; like an update, a
// copy that needs a restart waits while the game runs, unless the player said Install now.
std::string Updater::_go_back(const fs::path& client, const std::string& package,
                              const Manifest& recorded, const Hold& hold,
                              std::vector<Event>& events) {
  const std::string name = display_name(package);
  std::optional<Manifest> kept = installer::kept(client, package);
  if (!kept || kept->build != hold.build) {
    let_go(package);
    throw Error("Trailvex no longer has its copy of " + hold.version +
                ", so it could not go back; the installed build stays.");
  }
  const Needs need = installer::needs(recorded, *kept);
  bool was_forced;
  {
    std::lock_guard lock(mutex_);
    was_forced = forced_.erase(package) > 0;
  }
  if (need == Needs::restart && !was_forced && running_()) {
    {
      std::lock_guard lock(mutex_);
      waiting_[package] = kept->build;
    }
    _note(package, PackageState::waiting,
          "Goes back to " + hold.version + " when you close the game.", &recorded, nullptr);
    _once(events, Event{EventKind::waiting, package,
                        name + " goes back to " + hold.version + " when you close the game."});
    return name + " waits for the game to close to go back to " + hold.version;
  }
  _note(package, PackageState::installing, "Going back to " + hold.version + "\u2026", &recorded,
        nullptr, 1.0);
  records_.erase(package);
  std::string build;
  try {
    build = roll_back(client, package);
  } catch (const Error& e) {
    _note(package, PackageState::error, sentence(player_text(e)), &recorded, nullptr);
    throw;
  } catch (const fs::filesystem_error& e) {
    const Error error = disk_error(e, "could not go back to " + hold.version);
    log_error("failure", error);
    _note(package, PackageState::error, sentence(player_text(error)), &recorded, nullptr);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(package);
  }
  const bool running = running_();
  std::string tail = " It loads next time you start the game.";
  if (running && need == Needs::reload) tail = " In game, type /reload.";
  if (running && need == Needs::restart)
    tail = " Restart the game fully (a /reload is not enough).";
  if (need == Needs::nothing) tail = "";
  events.push_back(
      Event{EventKind::installed, package,
            name + " is back at " + hold.version + " (from " + hold.from_version + ")." + tail});
  log_line("undo", package + " went back from " + hold.from + " to " + hold.build + " in " +
                       client.string());
  if (build == kept->build) records_[package] = kept;  // what roll_back recorded
  const std::optional<Manifest>& now = _record(client, package);
  _note(package, PackageState::held, held_text(hold), now ? &*now : nullptr, nullptr);
  return name + " " + hold.version + ", gone back from " + hold.from_version;
}

// The player keeps an earlier build: the source's builds up to the one they went back from
// are not installed.
std::string Updater::_keep_held(const std::string& package, const Manifest& recorded,
                                const Manifest& offered, const Hold& hold) {
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(package);
  }
  _note(package, PackageState::held, held_text(hold), &recorded, &offered);
  return display_name(package) + " " + hold.version + " kept (you went back from " +
         hold.from_version + ")";
}

// Refuses a manifest no one has refreshed in time (a source frozen on an old build), and a
// build older than one of its channel this app has verified before (from the source, or the
// one installed): a mirror or a stale cache cannot move the player back, channel switch or
// not. Remembers the offered build's time otherwise.
void Updater::_trust(const std::string& package, const std::optional<Manifest>& recorded,
                     const Manifest& offered) {
  _refuse_expired(offered);
  const std::string channel = offered.channel_name();
  const std::string published = offered.published.value_or("");
  std::string newest = seen_.newest(package, channel);
  if (recorded && recorded->channel_name() == channel)
    newest = std::max(newest, recorded->published.value_or(""));
  if (published < newest &&
      !(recorded && new_is_older(*recorded, offered) && recorded->channel_name() == channel))
    throw Error(Error::Kind::rolled_back, "the build source now offers an older build (from " +
                                              published.substr(0, 10) +
                                              ") than it offered before (from " +
                                              newest.substr(0, 10) + "), so it was not installed");
  seen_.saw(package, channel, published);
}

void Updater::_refuse_expired(const Manifest& offered) const {
  if (offered.expires && *offered.expires <= utc_text(now_()))
    throw Error(Error::Kind::expired, "the build source has not been refreshed since " +
                                          offered.expires->substr(0, 10) +
                                          ", so nothing is installed from it until it is");
}

// The installed build was published after the source's: it stays.
std::string Updater::_keep_newer(const std::string& package, const Manifest& recorded,
                                 const Manifest& offered) {
  _note(package, PackageState::current,
        "Up to date (" + recorded.label() + ", newer than the server's).", &recorded, &offered);
  return display_name(package) + " " + recorded.label() + " (newer than the source's " +
         offered.label() + ")";
}

// The files are the source's: nothing to install. A record whose version label
// or notes differ from the source's takes the source's manifest.
std::string Updater::_up_to_date(const fs::path& client, const std::string& package,
                                 std::optional<Manifest> recorded, const Manifest& offered) {
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(package);
  }
  if (recorded && (recorded->version != offered.version || recorded->notes != offered.notes)) {
    records_.erase(package);
    remember(client, offered);
    recorded = records_[package] = offered;
  }
  _note(package, PackageState::current, "Up to date.", recorded ? &*recorded : nullptr, &offered);
  return display_name(package) + " " + offered.label() + ", up to date";
}

// An update that needs a restart while the game runs waits for the game to
// close.
std::string Updater::_wait_for_game(const std::string& package, const Manifest& recorded,
                                    const Manifest& offered, std::vector<Event>& events) {
  {
    std::lock_guard lock(mutex_);
    waiting_[package] = offered.build;
  }
  const installer::Told told = installer::waits_for_game(offered);
  _note(package, PackageState::waiting, told.card, &recorded, &offered);
  _once(events, Event{EventKind::waiting, package, told.notice});
  return display_name(package) + " " + offered.label() + " waits for the game to close";
}

std::string Updater::_install(const fs::path& client, const std::string& package,
                              const std::optional<Manifest>& recorded, const Manifest& offered,
                              bool switching, std::vector<Event>& events,
                              const std::optional<std::string>& token) {
  const std::string name = display_name(package);
  const std::string source = settings_.get().active_source();
  const Manifest* current = recorded ? &*recorded : nullptr;
  installer::Result result;
  try {
    Files files =
        release::download(source, offered, token, [&](std::int64_t done, std::int64_t total) {
          std::string text = "Downloading\u2026";
          if (total > 0) text += " " + std::to_string(done * 100 / total) + "%";
          _note(package, PackageState::downloading, text, current, &offered,
                total > 0
                    ? std::optional<double>(static_cast<double>(done) / static_cast<double>(total))
                    : std::nullopt);
        });
    _note(package, PackageState::installing, "Installing\u2026", current, &offered, 1.0);
    records_.erase(package);  // read again at the end of the pass, should the install fail
    result = installer::install(client, offered, files, switching);
  } catch (const Error&) {
    throw;  // the pass notes it
  } catch (...) {
    // Any other failure (of the disk, or a fault) ends the pass, which the controller reports;
    // the package must not go on showing "Installing…" until the next one. The system's words
    // and a fault's own text go to the log.
    const Error error = as_error(std::current_exception(), "could not install " + name);
    log_error("failure", error);
    _note(package, PackageState::error,
          error.kind() == Error::Kind::unexpected
              ? "The install stopped unexpectedly. " + std::string(RETRIED)
              : sentence(player_text(error)),
          current, &offered);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(package);  // `progress` goes with the "installed" note below, in one step
  }
  records_[package] = result.recorded;
  const installer::Told told = result.told(running_());
  events.push_back(Event{EventKind::installed, package, told.notice});
  log_line("install", package + " " + result.build + " into " + client.string() +
                          (result.previous ? " (was " + *result.previous + ")" : ""));

  _note(package, PackageState::installed, told.card, result.recorded ? &*result.recorded : nullptr,
        &offered);
  return name + " " + offered.label() + ", installed";
}

}  // namespace trailvex
