// Signed builds: fetching from a build source, and checking and unpacking a signed build.
// Every failure is an Error (error.h) with the player's message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "release_registry.h"
#include "system.h"
#include "system_json.h"

namespace trailvex {

// ---- Build source access ----
// progress(done, total) in bytes, called before each read; total is 0 when unknown.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

namespace release {
// How long a fetch from a URL source may take in all, every resumed attempt included: a
// manifest or its signature MANIFEST_WITHIN seconds; an archive (`within` 0) as long as its
// stated size takes at MIN_RATE bytes a second, never less than MIN_WITHIN seconds (the
// limit stands for the size while none is stated). Past it, Error Kind::too_slow.
inline constexpr double MANIFEST_WITHIN = 60;
inline constexpr double MIN_WITHIN = 60;
inline constexpr std::int64_t MIN_RATE = 16 * 1024;
// One file under a build source (https base URL, loopback http, or a folder). Throws
// an Error of kind sign_in_needed or sign_in_expired (with the server's code), or another
// Error with the player's message.
std::string fetch(const std::string& source, const std::string& name, std::int64_t limit = MAX_ZIP,
                  const std::optional<std::string>& token = std::nullopt,
                  const Progress& progress = nullptr, double within = 0);
}  // namespace release

// ---- Signed builds ----
// Relative path ("Folder/file.lua") -> bytes, each already matched against its manifest.
using Files = std::map<std::string, std::string>;

// The trusted keys (base64, raw 32-byte Ed25519) built into this copy.
extern const std::vector<std::string> TRUSTED_KEYS;

// A section of a release's notes as the player reads it: its title (empty when it has none)
// and its lines, each a text as published or, for a line that is not one, its JSON text.
struct NotesSection {
  std::string title;
  std::vector<std::string> items;
  bool operator==(const NotesSection&) const = default;
};

// One release of a package as its manifest tells it: the version label, the day
// (YYYY-MM-DD, empty when not told) and the notes in sections (a plain list of lines is one
// section titled "Changes"; sections without lines are left out).
struct Release {
  std::string version;
  std::string date;
  std::vector<NotesSection> notes;
  bool operator==(const Release&) const = default;
};

// A build's own notes in the form its manifest publishes them, for showing them as they came:
// the older form, a plain list of lines, or a list of sections, each with its title when it has
// one and its lines, none left out. A line that is not a text is kept as its JSON text.
struct BuildNotes {
  struct Section {
    std::optional<std::string> title;
    std::vector<std::string> items;
    bool operator==(const Section&) const = default;
  };
  std::vector<std::string> lines;  // the plain form (empty when the notes come in sections)
  std::vector<Section> sections;   // the sectioned form (empty when they come as lines)
  bool operator==(const BuildNotes&) const = default;
};

// A signed build's manifest, read once where it comes in: by `verify_manifest`
// (after the signature) or `read_manifest` (the form alone), and by the
// installer from its record. The fields are the ones the app acts on; `json` is
// the manifest as it came, keys in their order, so a record of it is stored
// back as it was published.
struct Manifest {
  struct Zip {
    std::string name;
    std::string sha256;
    bool operator==(const Zip&) const = default;
  };
  std::string package;
  std::string build;
  std::optional<std::string> version;
  std::optional<std::string> channel;
  std::optional<std::string> edition;
  std::optional<std::string> published;  // YYYY-MM-DDTHH:MM:SSZ
  // When the source must have signed its manifest again (YYYY-MM-DDTHH:MM:SSZ); a manifest
  // past it is one that no one refreshed, so nothing is installed from it. Nothing: no limit.
  std::optional<std::string> expires;
  Zip zip;  // empty in a record that has none
  std::vector<std::string> addons;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 (lower-case hex)
  ordered_json notes;                        // release notes as published (null when none)
  ordered_json history;                      // earlier releases as published (null when none)
  ordered_json json;
  // This build's release and the earlier ones of `history`, newest first, read with the rest
  // (by `read_manifest` and `read_record`); only releases with notes are listed.
  std::vector<Release> releases;
  // This build's `notes` in their published form, read with the rest likewise.
  BuildNotes build_notes;

  // The version label: `version`, else the build id.
  const std::string& label() const { return version ? *version : build; }
  // `channel`, "release" when it has none (or an empty one).
  std::string channel_name() const {
    return channel && !channel->empty() ? *channel : std::string("release");
  }
  bool operator==(const Manifest&) const = default;
};

// The form check: every field the app reads is present and of its kind
// (`package`, `build`, `zip` with a name and a SHA-256, `addons` texts, `files`
// SHA-256s; `version`, `channel`, `edition`, `published` texts when present, `expires` a
// YYYY-MM-DDTHH:MM:SSZ time when present,
// `published` always for an app build). Error "the build's manifest is
// malformed: ..." otherwise. Checks no signature: a manifest from the network
// goes through `verify_manifest`.
Manifest read_manifest(const ordered_json& json);
// The installer's record of an installed build (a manifest it verified before):
// `package`, `build`, `files` and `addons` of the right kinds, the rest taken
// when it is of its kind. Nothing when it is not that.
std::optional<Manifest> read_record(const ordered_json& json);

// The manifest check: signed by a trusted key, of this app's format, of the
// form above, of `package` when given, naming only the package's folders and
// safe paths.
Manifest verify_manifest(std::string_view raw, std::string_view signature,
                         const std::optional<std::vector<std::string>>& keys = std::nullopt,
                         const std::optional<std::string>& package = std::nullopt);
// A manifest's file name, checked for writing under the game's AddOns folder:
// a relative '/'-separated path of at least a folder and a file, in one of
// `package`'s own folders, without "..", a drive, a backslash or a NUL, and
// never a collector secret; an app build's one file is taken only by its own
// name. Gives the name as it came; Error naming the file otherwise.
std::string safe_path(const std::string& name, const std::string& package);
// The files of a verified manifest out of its zip bytes. The whole zip must
// match the manifest's SHA-256, and every entry must be listed, appear once, be
// neither encrypted nor in a compression this app cannot read, match its own
// SHA-256 and keep the whole under the unpacked limit (the app limit for an app
// build); every listed file must be there. Error otherwise; nothing is
// written anywhere.
Files unpack(const Manifest& manifest, std::string_view zipped);

namespace release {
// The verified manifest of the source's build of `package` (an unknown id is a
// Error before any request). A source without one throws
// Kind::not_published (no manifest.json) or Kind::no_signature (no
// manifest.sig). A signature that no trusted key verifies is fetched once more
// with its manifest, since a publish may fall between the two requests.
Manifest latest(const std::string& source, const std::string& package,
                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                const std::optional<std::string>& token = std::nullopt);
// The verified files of a build whose manifest `latest` gave: its zip fetched
// within the zip limit (the app limit for an app build), then `unpack`ed.
Files download(const std::string& source, const Manifest& manifest,
               const std::optional<std::string>& token = std::nullopt,
               const Progress& progress = nullptr);
}  // namespace release

}  // namespace trailvex
