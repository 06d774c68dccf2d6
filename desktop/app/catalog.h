// The account's catalog: which packages the window shows for this account, which it may
// install, and how the rest can be unlocked. The companion server decides per account; the
// last good answer is cached in catalog.json and serves while the server is away.
//
// Threads: `refresh` runs on the update loop; `entries`, `member`, `installable` and
// `locked_reason` may be called from any thread at any moment. The answer is replaced whole,
// so a reader sees either the old answer or the new one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "system.h"
#include "system_json.h"

namespace trailvex {

// How a locked package can be unlocked, as the answer describes it. `kind` and `text` are
// what this app reads ("coming" and "update" are the kinds it makes itself; the server names
// others); every other member is the server's, for the page to draw (a link and its text),
// and goes to the page as it came.
struct CatalogUnlock {
  std::optional<std::string> kind;  // the answer's `kind` when it is text
  std::optional<std::string> text;  // the answer's `text` when it is text: the sentence shown
  ordered_json more = ordered_json::object();  // the other members, in the answer's order

  bool operator==(const CatalogUnlock&) const = default;
};

// One row the window shows, read and checked once where the server's answer comes in.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string game;
  std::string about;
  std::vector<std::string> needs;       // package ids
  std::string status;                   // "installable" or why not ("locked", ...)
  std::optional<CatalogUnlock> unlock;  // nothing when the answer has no unlock object
  std::optional<std::string> edition;
  std::optional<std::string> edition_name;
  // The server's own value (absent: null), whatever its form: the page alone reads it, so
  // it is passed on as it came.
  ordered_json upgrade;
  bool testing = false;

  bool installable() const { return status == "installable"; }
  bool operator==(const CatalogEntry&) const = default;
};

class Catalog {
 public:
  // The answer built from the registry, used before the server has ever answered.
  static ordered_json built_in();

  // Caches in the data folder's "catalog.json".
  Catalog();
  // Caches in `cache`; nothing (std::nullopt) keeps no cache at all and never writes a file.
  explicit Catalog(std::optional<fs::path> cache);

  // Asks `server` for this account's catalog (with `token` when signed in). Nothing on
  // success; else why not, and the last answer stays, in memory and on disk. A refusal of the
  // sign-in (the server no longer takes the token it was sent, or wants one) has the kind
  // sign_in_needed or sign_in_expired; an answer without a package list, connection_lost.
  [[nodiscard]] std::optional<Error> refresh(
      const std::string& server, const std::optional<std::string>& token = std::nullopt);

  // The rows to show, in display order, with the app's own rules applied.
  std::vector<CatalogEntry> entries() const;
  // The account's `member` value from the current answer; nothing when it says nothing.
  std::optional<bool> member() const;
  bool installable(const std::string& package) const;
  // Why a package may not be installed; nothing for an installable one.
  std::optional<std::string> locked_reason(const std::string& package) const;

  // The current answer as it came (what the cache holds).
  std::shared_ptr<const ordered_json> data() const;
  const std::optional<fs::path>& cache() const { return cache_; }

 private:
  // An answer, read once where it comes in: as it came, its rows and its member value.
  struct Answer {
    ordered_json raw;
    std::vector<CatalogEntry> rows;  // display order, the app's own rules applied
    std::optional<bool> member;
  };
  static std::shared_ptr<const Answer> _read(ordered_json raw);
  std::shared_ptr<const Answer> _answer() const;

  std::optional<fs::path> cache_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Answer> answer_;  // replaced whole, never changed in place
};

}  // namespace trailvex
