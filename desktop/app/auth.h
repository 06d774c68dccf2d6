// Account: the Discord sign-in through the companion server, the token's lifecycle, and the
// session stores that keep the sign-in in the platform's credential store.
//
// Threads: one Account is shared by the update loop, the upload loop, a sign-in worker and the
// page's calls; every operation may be called from any thread. The stores make each load,
// save and clear indivisible; refreshes are serialised (see Account::refresh). The account
// keeps the session in memory: the store is read once, at the first use, and written only
// when the session changes, so reading the session never waits on the credential store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "system.h"
#include "desktop.h"
#include "system_json.h"

namespace trailvex {

// The companion server's default base URL, a build setting (TRAILVEX_SERVER): the account's
// server when none is named, and the settings' default server.
extern const std::string SERVER;

inline constexpr double REFRESH_WITHIN = 21600;  // seconds left below which a token is renewed
inline constexpr double SIGN_IN_TIMEOUT = 600;   // seconds a sign-in waits for the browser
// seconds a sign-in waits, from the moment its link was opened, before it acts on the
// callback: the time the player's own browser has to show that someone else opened it first
inline constexpr double START_SETTLE = 3;
// seconds a sign-in's start link may wait to be opened (a cold browser start takes seconds)
inline constexpr double START_WITHIN = 120;
inline constexpr double CALL_WITHIN = 30;  // seconds one call to the server may take in all

// ---- Session stores ----
// A session is a JSON object with `token` (text), `expires_at` (Unix seconds), and once known
// `name` and `prerelease`. Stores hand back only objects that hold a text `token` and an
// integer `expires_at`; anything else reads as no session.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The stored session, or nothing. Never fails: an unreadable store reads as no session.
  virtual std::optional<ordered_json> load() = 0;
  // Stores the session, replacing any earlier one. Fails with Error, kind auth, code "store".
  virtual void save(const ordered_json& session) = 0;
  // Removes the stored session; nothing stored is no failure.
  virtual void clear() = 0;
};

// True when `session` is an object with a non-empty text `token` and an integer `expires_at`.
bool usable_session(const ordered_json& session);

// Holds the session in memory only; it ends with the process.
class MemoryStore : public SessionStore {
 public:
  explicit MemoryStore(std::optional<ordered_json> first = std::nullopt);
  std::optional<ordered_json> load() override;
  void save(const ordered_json& session) override;
  void clear() override;

 private:
  std::mutex mutex_;
  std::shared_ptr<const ordered_json> value_;  // replaced whole; null when nothing is held
};

// The desktop's credential store: the macOS Keychain, or on Linux the Secret Service through
// libsecret; a generic password of (SERVICE, ACCOUNT) holding the session's JSON text.
class KeychainStore : public SessionStore {
 public:
  static inline const std::string SERVICE = "Trailvex";
  static inline const std::string ACCOUNT = "session";
  // `account` names the entry under SERVICE; only tests pick another one.
  explicit KeychainStore(std::string account = ACCOUNT) : account_(std::move(account)) {}
  std::optional<ordered_json> load() override;
  void save(const ordered_json& session) override;
  void clear() override;
  const std::string& account() const { return account_; }

 private:
  std::string account_;
};

// Windows Credential Manager: one generic credential of the current user named `target`.
// Outside Windows `load` gives nothing, `clear` does nothing and `save` fails.
class CredentialStore : public SessionStore {
 public:
  static inline const std::string TARGET = "TolvaneCoachCompanion/session";
  explicit CredentialStore(std::string target = TARGET) : target_(std::move(target)) {}
  std::optional<ordered_json> load() override;
  void save(const ordered_json& session) override;
  void clear() override;
  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

// The store for the running system: CredentialStore on Windows, KeychainStore elsewhere.
std::shared_ptr<SessionStore> credential_store();

// ---- Account ----

// The signed-in session as the other units use it, read from the stored JSON (which only this
// unit reads or writes).
struct Session {
  std::string token;
  std::int64_t expires_at = 0;      // Unix seconds
  std::optional<std::string> name;  // once known
  bool prerelease = false;          // once known: the player may have test builds
  bool operator==(const Session&) const = default;
};

class Account {
 public:
  using Clock = std::function<double()>;  // Unix seconds, with fractions
  using OpenBrowser = std::function<void(const std::string& url)>;

  struct Answer {
    int status = 0;
    ordered_json body;  // always an object
  };

  // `server` loses any trailing "/"; a null store means credential_store(); a null clock
  // means the system clock.
  explicit Account(std::string server = SERVER, std::shared_ptr<SessionStore> store = nullptr,
                   Clock now = nullptr);

  const std::string& server() const { return server_; }
  SessionStore& store() { return *store_; }

  // The stored session, or nothing. Answers from memory once the store has been read (the
  // first call reads it).
  std::optional<Session> session();
  // The session's name; nothing without a session or a name.
  std::optional<std::string> name();
  // A token that is still valid, renewed first when less than REFRESH_WITHIN remains, or
  // nothing. Fails with Error (a refusal other than `discord_unavailable`, which like a
  // server out of reach keeps the old token in use).
  std::optional<std::string> token();
  // Runs one sign-in and returns the player's name (nothing when the server did not say it).
  // Blocks for the whole wait: call it on a worker thread. `cancel`, set by another thread,
  // ends the wait within about a second. Fails with Error.
  std::optional<std::string> sign_in(const OpenBrowser& open_browser = open_in_browser,
                                     double timeout = SIGN_IN_TIMEOUT,
                                     const std::atomic<bool>* cancel = nullptr);
  // Trades the token for a new one and returns the new session. Refreshes are made one after
  // the other; each uses the token stored when its turn comes. Fails with Error.
  Session refresh();
  // Forgets the session here, then tells the server. Never fails for network reasons.
  void sign_out();
  // Asks the server again who the player is. Never fails with Error.
  void recheck();
  // Whether the server refused the stored sign-in (a renewal answered 401 or 403), so that it
  // was forgotten here; false again after the next sign-in or a sign-out.
  bool ended() const { return ended_.load(); }
  // True once for each such ending: the one time the player is told.
  bool take_ended() { return ended_.load() && !ended_told_.exchange(true); }
  // One request to the companion server. Fails with Error: kind auth, code `insecure`, for
  // an address that is not https; the transport's kind when the server is out of reach
  // (too_slow, offline, ...); error statuses are answers.
  Answer call(const std::string& method, const std::string& path,
              const std::optional<std::string>& token);

  // Asks /me for the name and test-build access, stores them, returns the name.
  std::optional<std::string> _remember_name(ordered_json session);
  // The session as the store holds it (JSON), or nothing; what `session` reads.
  std::optional<ordered_json> _session();

 private:
  bool _secure() const;
  ordered_json _refresh_locked();
  // Saves `session` only while the store still holds `token`, so a late answer never brings
  // back a session that was signed out or replaced meanwhile. True when saved.
  bool _save_if_current(const ordered_json& session, const std::string& token);

  // Saves or clears the store and the session in memory alike; with store_mutex_ held.
  void _keep(const std::optional<ordered_json>& session);

  std::string server_;
  std::shared_ptr<SessionStore> store_;
  Clock now_;
  std::mutex refresh_mutex_;         // held across the refresh request: the one such lock
  std::mutex store_mutex_;           // pairs a session check with the save or clear that follows
  std::once_flag loaded_;            // the store is read once
  mutable std::mutex memory_mutex_;  // guards `memory_` only, never held across a store call
  std::shared_ptr<const ordered_json> memory_;  // the session; null when there is none
  std::atomic<bool> ended_{false}, ended_told_{false};
};

// ---- Helpers ----
// URL-safe base64 without "=" padding.
std::string base64url(std::string_view bytes);
// Unix seconds written as decimal text: digits only, at most 18 of them; nothing otherwise.
std::optional<std::int64_t> decimal_seconds(std::string_view text);

}  // namespace trailvex
