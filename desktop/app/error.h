// The app's one error value: every expected failure (fetching, checking and installing a build,
// the game client, the account's calls, uploads, saved files, the network, the disk) is an
// `Error`. A caller decides only by `kind()`, set where the error is thrown. `what()` is the
// player's sentence and nothing else; the server's reason code and the technical detail (the
// transfer library's text, the system's error, paths) are fields of their own, and the detail
// goes to the log, never to the screen.
//
// This header includes nothing of the app, so every unit can throw and catch it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace trailvex {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    general,          // any other failure: `what()` says it
    missing,          // a file the build source does not have
    not_published,    // the source has no build of the package (no manifest.json)
    no_signature,     // the source has a manifest but no manifest.sig
    sign_in_needed,   // the source answered that the request needs a sign-in
    sign_in_expired,  // the source answered that the sign-in's token has expired
    auth,             // signing in or a call to the companion server failed
    cancelled,        // the player cancelled the sign-in
    too_slow,         // the server did not finish within the exchange's deadline
    rolled_back,      // the source offered a build older than one it offered before
    expired,          // the source's signed manifest is past its `expires` time
    busy,             // another copy of the app is changing the same game client's files
    blocked,          // an interrupted change cannot be told apart; nothing is changed until it can
    no_game,          // no game client is chosen and none was found
    offline,          // this computer has no network to reach the server through
    name_not_found,   // the server's name could not be looked up
    refused,          // the server's computer refused the connection
    connection_lost,  // the connection broke off, or the server sent what cannot be read
    tls,              // the secure connection could not be made or checked
    server_error,     // the server answered with an error of its own
    unavailable,      // the companion server cannot serve for now (it cannot reach Discord)
    upload_refused,   // the companion server refused an upload or sharing request
    saved_data,       // a saved file holds data the app cannot read or write back
    disk_full,        // no room left on the disk
    no_permission,    // the system does not let the app change a file or folder
    file_in_use,      // another program holds a file open
    disk,             // another failure of the disk
    unexpected,       // a fault of the app's own (as_error): the caller says it in its words
  };

  explicit Error(const std::string& message) : Error(Kind::general, message) {}
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const { return kind_; }
  // The reason code the companion server or the build source gave (`invalid_token`,
  // `not_member`, ...), or empty.
  const std::string& server_code() const { return server_code_; }
  // What a support reader needs (the transfer library's text, the system's error, a path);
  // written to the log only. Never holds a token.
  const std::string& detail() const { return detail_; }

  Error&& with_code(std::string code) && {
    server_code_ = std::move(code);
    return std::move(*this);
  }
  Error&& with_detail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  // The sentence already says what to do next: the player's words of its kind add nothing.
  Error&& saying_what_next() && {
    says_next_ = true;
    return std::move(*this);
  }
  bool says_next() const { return says_next_; }

 private:
  Kind kind_;
  std::string server_code_;
  std::string detail_;
  bool says_next_ = false;
};

// True for a failure to reach a server at all: it may well answer at the next try.
constexpr bool out_of_reach(Error::Kind kind) {
  using enum Error::Kind;
  return kind == offline || kind == name_not_found || kind == refused || kind == too_slow ||
         kind == connection_lost || kind == tls;
}

// ---- The player's words ----
// For a failure the player can meet by no fault of the app: why, in words that fit after
// "could not reach the Trailvex server: " (lower case, no full stop), and what happens next
// or what to do (a whole sentence). Kinds without a row here carry their own sentence.
struct PlayerWords {
  Error::Kind kind;
  std::string_view reason;
  std::string_view next_step;
  // The next step after an action the player asked for, which nothing tries again by itself
  // (an undo, a restore); empty where the kind has none.
  std::string_view by_hand = {};
};

inline constexpr std::string_view RETRIED =
    "Trailvex tries again in 15 minutes; your installed addons are untouched.";
// The step by hand after a failure the player can only try again: a file that could not be
// changed, or a fault of the app's own (see player_text_by_hand).
inline constexpr std::string_view TRY_AGAIN_BY_HAND =
    "Try again in a moment; Trailvex's log file has the details.";

inline constexpr PlayerWords PLAYER_WORDS[] = {
    {Error::Kind::offline, "this computer is not connected to the internet",
     "Check your connection. Trailvex tries again in 15 minutes; your installed addons are "
     "untouched."},
    {Error::Kind::name_not_found, "the server's name could not be found",
     "Check your internet connection. Trailvex tries again in 15 minutes; your installed addons "
     "are untouched."},
    {Error::Kind::refused, "the server did not accept the connection", RETRIED},
    {Error::Kind::too_slow, "the server took too long to answer", RETRIED},
    {Error::Kind::connection_lost, "the connection broke off", RETRIED},
    {Error::Kind::tls, "the secure connection could not be checked",
     "Check that your computer's date and time are right. Trailvex tries again in 15 minutes; "
     "your installed addons are untouched."},
    {Error::Kind::server_error, "the server had a problem", RETRIED},
    {Error::Kind::sign_in_expired, "your sign-in has expired", "Sign in with Discord again."},
    {Error::Kind::disk_full, "the disk is full",
     "Free some space on the disk; Trailvex tries again in 15 minutes.",
     "Free some space on the disk, then try again."},
    {Error::Kind::no_permission, "the system did not let Trailvex change a file",
     "Check that your user may change the game's folder; Trailvex tries again in 15 minutes.",
     "Check that your user may change the game's folder, then try again."},
    {Error::Kind::file_in_use, "another program has a file open",
     "Close the game or the program that uses the file; Trailvex tries again in 15 minutes.",
     "Close the game or the program that uses the file, then try again."},
    {Error::Kind::disk, "a file could not be changed", RETRIED, TRY_AGAIN_BY_HAND},
};

// A failure the app did not expect (a fault of its own), after "Check failed: ": the detail
// goes to the log.
inline constexpr std::string_view UNEXPECTED_FAILURE =
    "something went wrong inside Trailvex; its log file has the details. Trailvex tries again in "
    "15 minutes; your installed addons are untouched.";

// ---- Sentences ----
// A text that ends as a sentence does: a full stop added unless it already ends with one (or
// with "?", "!" or an ellipsis). For a message shown after a lead-in ("Trailvex: ...").
inline std::string full_stop(std::string text) {
  if (text.empty()) return text;
  const char last = text.back();
  if (last == '.' || last == '?' || last == '!') return text;
  if (text.ends_with("\u2026")) return text;
  return text + ".";
}

// A text that stands alone (a card's line, a notice, a tooltip of its own): it begins with a
// capital and ends with a full stop. Messages are made in lower case so that they fit after a
// lead-in; this is the one place that turns them into sentences of their own.
inline std::string sentence(std::string text) {
  text = full_stop(std::move(text));
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// A count with its noun: "1 new row", "2 new rows".
inline std::string counted(long long count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The row for `kind`, or nothing for a kind that carries its own sentence.
constexpr const PlayerWords* player_words(Error::Kind kind) {
  for (const PlayerWords& row : PLAYER_WORDS)
    if (row.kind == kind) return &row;
  return nullptr;
}

// Why, in the player's words: the table's reason, or the error's own sentence.
inline std::string player_reason(const Error& error) {
  const PlayerWords* row = player_words(error.kind());
  return row ? std::string(row->reason) : std::string(error.what());
}

// The player's whole text for `error`: its sentence, then the next step when its kind has one.
inline std::string player_text(const Error& error) {
  std::string text = error.what();
  const PlayerWords* row = player_words(error.kind());
  if (!row || error.says_next()) return text;
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + std::string(row->next_step);
}

// The same for an action the player asked for that nothing tries again by itself (an undo, a
// restore): the kind's step by hand, never the promise of a retry.
inline std::string player_text_by_hand(const Error& error) {
  std::string text = error.what();
  // A fault of the app's own ("<doing>: something went wrong inside Trailvex") is not tried
  // again behind the player's back either: the player tries again, the log has the detail.
  if (error.kind() == Error::Kind::unexpected && !error.says_next())
    return text + ". " + std::string(TRY_AGAIN_BY_HAND);
  const PlayerWords* row = player_words(error.kind());
  if (!row || row->by_hand.empty() || error.says_next()) return text;
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + std::string(row->by_hand);
}

}  // namespace trailvex
