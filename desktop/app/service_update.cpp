// The update pass: per ticked package, install now, hold back until the game closes, or
// report; with each notice said once per run.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "auth.h"
#include "catalog.h"
#include "games.h"
#include "install.h"
#include "service.h"

namespace trailvex {

namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ordered_json field(const ordered_json& object, const char* key) {
  if (object.is_object() && object.contains(key)) return object[key];
  return nullptr;
}

std::string text_field(const ordered_json& object, const char* key) {
  ordered_json v = field(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A manifest's version label: `version`, else its `build`.
ordered_json version_of(const ordered_json& manifest) {
  ordered_json version = field(manifest, "version");
  if (!version.is_null()) return version;
  return field(manifest, "build");
}

std::string channel_of(const ordered_json& manifest) {
  std::string channel = text_field(manifest, "channel");
  return channel.empty() ? "release" : channel;
}

std::string display_name(const std::string& package) {
  const Package* record = find_package(package);
  return record ? record->name : package;
}

}  // namespace

// ---- Release notes ----

ordered_json sections(const ordered_json& notes) {
  ordered_json out = ordered_json::array();
  if (!notes.is_array() || notes.empty()) return out;
  if (notes[0].is_string()) {
    ordered_json items = ordered_json::array();
    for (const auto& line : notes) items.push_back(line);
    out.push_back(ordered_json{{"title", "Changes"}, {"items", items}});
    return out;
  }
  for (const auto& section : notes) {
    if (!section.is_object() || !section.contains("items")) continue;
    const ordered_json& items = section["items"];
    bool empty = items.is_null() || (items.is_boolean() && !items.get<bool>()) ||
                 ((items.is_array() || items.is_object() || items.is_string()) && items.empty()) ||
                 (items.is_string() && items.get<std::string>().empty()) ||
                 (items.is_number() && items.get<double>() == 0);
    if (!empty) out.push_back(section);
  }
  return out;
}

ordered_json releases(const ordered_json& manifest) {
  ordered_json out = ordered_json::array();
  if (!manifest.is_object()) return out;
  auto add = [&](const ordered_json& version, std::string date, const ordered_json& notes) {
    ordered_json parts = sections(notes);
    if (parts.empty()) return;
    out.push_back(ordered_json{{"version", version}, {"date", date}, {"notes", parts}});
  };
  std::string published = text_field(manifest, "published");
  add(version_of(manifest), published.substr(0, std::min<size_t>(10, published.size())),
      field(manifest, "notes"));
  ordered_json history = field(manifest, "history");
  if (history.is_array()) {
    for (const auto& entry : history) {
      if (!entry.is_object()) continue;
      add(version_of(entry), text_field(entry, "date"), field(entry, "notes"));
    }
  }
  return out;
}

// ---- Updater ----

Updater::Updater(SharedSettings& settings, std::optional<std::vector<std::string>> keys,
                 Running running, std::optional<ordered_json> app, Account* account,
                 std::shared_ptr<Catalog> catalog)
    : settings_(settings),
      keys_(std::move(keys)),
      running_(running ? std::move(running) : Running(game_running)),
      app_(app ? std::move(*app) : current()),
      account_(account),
      catalog_(std::move(catalog)),
      now_(unix_now) {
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
  std::optional<fs::path> picked = pick();
  {
    std::lock_guard lock(mutex_);
    found_ = picked;
  }
  if (picked) return *picked;
  throw ReleaseError("could not tell which game client to use; choose it in the settings");
}

std::optional<fs::path> Updater::known_game() const {
  Settings settings = settings_.get();
  if (settings.game && !settings.game->empty()) return utf8_path(*settings.game);
  std::lock_guard lock(mutex_);
  return found_;
}

int Updater::next_delay() const {
  std::lock_guard lock(mutex_);
  if (!waiting_.empty()) return WAITING_EVERY;
  for (const auto& [package, information] : info_.items())
    if (field(information, "channel") == "prerelease") return WAITING_EVERY;
  return CHECK_EVERY;
}

void Updater::signed_in() {
  std::lock_guard lock(mutex_);
  std::erase_if(said_, [](const auto& pair) { return pair.second.starts_with("Sign in"); });
}

std::string Updater::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Updater::set_status(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_ = text;
}

ordered_json Updater::info() const {
  std::lock_guard lock(mutex_);
  return info_;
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

void Updater::_note(const std::string& package, const std::string& state, const std::string& text,
                    const ordered_json& current, const ordered_json& offered,
                    const std::optional<ordered_json>& progress) {
  std::lock_guard lock(mutex_);
  ordered_json information =
      info_.contains(package) ? info_[package] : ordered_json(ordered_json::object());
  information["state"] = state;
  information["text"] = text;
  if (state != "downloading" && state != "installing")
    information.erase("progress");
  else if (progress)
    information["progress"] = *progress;
  if (!current.is_null() || !offered.is_null()) {
    const ordered_json& base = offered.is_null() ? current : offered;
    information["installed"] = field(current, "build");
    information["offered"] = field(offered, "build");
    information["installed_version"] = current.is_null() ? ordered_json(nullptr) : version_of(current);
    information["offered_version"] = offered.is_null() ? ordered_json(nullptr) : version_of(offered);
    information["published"] = field(offered, "published");
    ordered_json notes = field(offered, "notes");
    information["notes"] = notes.is_null() ? ordered_json::array() : notes;
    information["releases"] = releases(offered);
    information["edition"] = field(base, "edition");
    information["channel"] = field(base, "channel");
  }
  info_[package] = std::move(information);
}

std::vector<Event>& Updater::_once(std::vector<Event>& events, const Event& event) {
  std::lock_guard lock(mutex_);
  if (said_.insert({event.package, event.text}).second) events.push_back(event);
  return events;
}

std::optional<std::string> Updater::_token(std::vector<Event>& events) {
  if (!account_) return std::nullopt;
  try {
    return account_->token();
  } catch (const AuthError& e) {
    _once(events, Event{"signin", "", e.what()});
    return std::nullopt;
  }
}

void Updater::recover() {
  try {
    _recover(game());
  } catch (const ReleaseError&) {
    // No game client can be told: nothing to put right.
  }
}

void Updater::_recover(const fs::path& client) {
  recover_all(client);
  clear_carry_leftovers(client);
}

std::vector<Event> Updater::check() {
  std::vector<Event> events;
  fs::path client;
  std::optional<std::string> no_client;
  try {
    client = game();
    _recover(client);
  } catch (const ReleaseError& e) {
    no_client = e.what();
  }
  Settings settings = settings_.get();
  std::string source = settings.active_source();
  if (source.empty()) {
    set_status("No build source set");
    return _once(events, Event{"error", "", "No build source set yet."});
  }
  if (no_client) {
    set_status(*no_client);
    return _once(events, Event{"error", "", *no_client});
  }
  if (!running_()) move_saved_settings(client);

  std::optional<std::string> token = _token(events);
  if (account_) catalog_->refresh(account_->server(), token);

  {
    std::lock_guard lock(mutex_);
    for (auto it = info_.begin(); it != info_.end();) {
      if (std::find(settings.packages.begin(), settings.packages.end(), it.key()) ==
          settings.packages.end())
        it = info_.erase(it);
      else
        ++it;
    }
  }

  std::vector<std::string> lines;
  for (const std::string& package : settings.packages) {
    const Package* record = find_package(package);
    if (!record) continue;
    const std::string& name = record->name;
    if (!catalog_->installable(package)) {
      std::string reason = catalog_->locked_reason(package).value_or("Not offered to this account.");
      _note(package, "locked", reason);
      lines.push_back(name + ": " + reason);
      continue;
    }
    std::vector<std::string> missing;
    for (const std::string& need : record->needs)
      if (std::find(settings.packages.begin(), settings.packages.end(), need) ==
          settings.packages.end())
        missing.push_back(display_name(need));
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      _note(package, "needs", "Needs " + names + ". Tick it too.");
      lines.push_back(name + ": needs " + names);
      continue;
    }
    try {
      try {
        lines.push_back(_check(client, package, events, token));
      } catch (const SignInNeeded& e) {
        if (e.code != "token_expired" || !account_) throw;
        ordered_json session = account_->refresh();
        token = session.is_object() && session.contains("token") && session["token"].is_string()
                    ? std::optional<std::string>(session["token"].get<std::string>())
                    : std::nullopt;
        lines.push_back(_check(client, package, events, token));
      }
    } catch (const ReleaseError& e) {
      std::string message = e.what();
      if (dynamic_cast<const SignInNeeded*>(&e) || dynamic_cast<const AuthError*>(&e)) {
        lines.push_back(name + ": sign in with Discord");
        _note(package, "signin", "Sign in with Discord to get this addon.");
        _once(events, Event{"signin", package, "Sign in with Discord to get " + name + ". " + message});
      } else if (message.find("manifest.json is missing") != std::string::npos) {
        lines.push_back(name + ": no build published yet");
        _note(package, "none", "No build published yet.");
      } else {
        lines.push_back(name + ": " + message);
        _note(package, "error", message);
        _once(events, Event{"error", package, name + ": " + message});
      }
    }
  }

  std::string status;
  for (const auto& line : lines) status += (status.empty() ? "" : "\n") + line;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    checked_at_ = now_();
  }
  return events;
}

std::string Updater::_check(const fs::path& client, const std::string& package,
                            std::vector<Event>& events, std::optional<std::string>& token) {
  const std::string name = display_name(package);
  const std::string source = settings_.get().active_source();
  ordered_json offered = latest(source, package, keys_, token);
  std::optional<ordered_json> recorded = installed(client, package);
  std::string offered_build = text_field(offered, "build");
  bool switching = recorded && channel_of(*recorded) != channel_of(offered);

  if (recorded && !switching && new_is_older(*recorded, offered)) {
    std::string build = text_field(*recorded, "build");
    _note(package, "current", "Up to date (" + build + ", newer than the server's).", *recorded,
          offered);
    return name + " " + build + " (newer than the source's " + offered_build + ")";
  }

  std::string need = needs(recorded, offered);
  if (need == "nothing" && local_changes(client, package).empty()) {
    {
      std::lock_guard lock(mutex_);
      waiting_.erase(package);
    }
    if (recorded && (field(*recorded, "version") != field(offered, "version") ||
                     field(*recorded, "notes") != field(offered, "notes"))) {
      remember(client, offered);
      recorded = offered;
    }
    _note(package, "current", "Up to date.", recorded ? *recorded : ordered_json(nullptr),
          offered);
    return name + " " + offered_build + ", up to date";
  }

  bool was_forced;
  {
    std::lock_guard lock(mutex_);
    was_forced = forced_.erase(package) > 0;
  }
  ordered_json current = recorded ? *recorded : ordered_json(nullptr);
  if (need == "restart" && recorded && !was_forced && running_()) {
    {
      std::lock_guard lock(mutex_);
      waiting_[package] = offered_build;
    }
    _note(package, "waiting", "Update ready. It installs when you close the game.", current,
          offered);
    _once(events, Event{"waiting", package,
                        name + " " + offered_build + " is ready. It installs when you close the game."});
    return name + " " + offered_build + " waits for the game to close";
  }

  Result result;
  try {
    Files files = download(source, offered, token, [&](std::int64_t done, std::int64_t total) {
      std::string text = "Downloading\u2026";
      if (total > 0) text += " " + std::to_string(done * 100 / total) + "%";
      _note(package, "downloading", text, current, offered,
            total > 0 ? ordered_json(static_cast<double>(done) / static_cast<double>(total))
                      : ordered_json(nullptr));
    });
    _note(package, "installing", "Installing\u2026", current, offered, ordered_json(1.0));
    result = install(client, offered, files, switching);
  } catch (const ReleaseError&) {
    throw;  // the pass notes it
  } catch (const std::exception& e) {
    // A failure of another kind (the disk, say) ends the pass; the package must not go on
    // showing "Installing…" until the next one.
    _note(package, "error", e.what(), current, offered);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(package);  // `progress` goes with the "installed" note below, in one step
  }
  std::string notice;
  if (!running_() && result.needs != "nothing")
    notice = name + " updated to " + result.build + ". It loads next time you start the game.";
  else
    notice = result.advice();
  events.push_back(Event{"installed", package, notice});

  std::string shown = notice;
  if (size_t at = shown.find(name + " "); at != std::string::npos) shown.erase(at, name.size() + 1);
  if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
  std::optional<ordered_json> now_recorded = installed(client, package);
  _note(package, "installed", shown, now_recorded ? *now_recorded : ordered_json(nullptr),
        offered);
  return name + " " + result.build + ", installed";
}

}  // namespace trailvex
