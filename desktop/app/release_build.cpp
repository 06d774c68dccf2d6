// Signed builds: the manifest's signature and form, the paths it lists, and the archive
// checked against it, all in memory. Nothing here writes a file; the installer gets verified
// files or an error.
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "release.h"
#include "release_codec.h"
#include "release_testing.h"

namespace trailvex {
namespace {

// One deleter serves both OpenSSL handle types through overloads, so a key or digest context is
// freed on every way out, thrown errors included.
struct PkeyDelete {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDelete>;
using MdContext = std::unique_ptr<EVP_MD_CTX, PkeyDelete>;

// `zip_discard` closes the archive without writing anything back. A `ZipFile` must go before its
// `Zip`; this holds because `read_entry` closes its file before it returns to `unpack`, which owns
// the archive.
struct ZipDelete {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipDelete>;
using ZipFile = std::unique_ptr<zip_file_t, ZipDelete>;

// It never returns, so callers may use the checked value on the next line without an else branch.
[[noreturn]] void malformed(const std::string& why) {
  throw Error("the build's manifest is malformed: " + why);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_sha256(const ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Upper-case digits are refused because the computed digests are lower case and are compared as
  // plain texts; an upper-case hash could never match.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const std::string& text_field(const ordered_json& manifest, const char* key) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string())
    malformed(std::string("`") + key + "` is missing or not a text");
  // The reference points into `manifest` itself, so it is good only while that JSON lives
  // unchanged. An empty text passes: only absence and a wrong kind are errors.
  return it->get_ref<const std::string&>();
}

// An optional text field: nothing when absent; `bad` is called when it is of
// another kind.
template <class Bad>
std::optional<std::string> optional_text(const ordered_json& manifest, const char* key, Bad bad) {
  const auto it = manifest.find(key);
  if (it == manifest.end()) return std::nullopt;
  // `bad` has to throw, since the next line reads the value as a text whatever its kind. A JSON
  // null counts as a wrong kind here, not as absent.
  if (!it->is_string()) bad(key);
  return it->get<std::string>();
}

// The form YYYY-MM-DDTHH:MM:SSZ, so that times compare as texts.
bool is_time(const std::string& text) {
  // A 'd' stands for one digit and every other character for itself, 20 in all. The fixed width
  // and the order from year down to second are what make text order equal time order.
  static const std::string FORM = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != FORM.size()) return false;
  for (size_t i = 0; i < FORM.size(); ++i)
    if (FORM[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != FORM[i])
      return false;
  return true;
}

ordered_json or_null(const ordered_json& manifest, const char* key) {
  const auto it = manifest.find(key);
  return it == manifest.end() ? ordered_json(nullptr) : *it;
}

std::string text_or_empty(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether a section's `items` say nothing: null, false, 0, or an empty text, list or object.
bool says_nothing(const ordered_json& items) {
  // The JSON library's `empty()` is false for any text, even "", so an empty text needs its own
  // test on the next lines.
  return items.is_null() || (items.is_boolean() && !items.get<bool>()) ||
         ((items.is_array() || items.is_object() || items.is_string()) && items.empty()) ||
         (items.is_string() && items.get<std::string>().empty()) ||
         (items.is_number() && items.get<double>() == 0);
}

// A line of notes: a text as it is, anything else as its JSON text.
std::vector<std::string> note_lines(const ordered_json& items) {
  std::vector<std::string> lines;
  if (!items.is_array()) return lines;
  for (const ordered_json& item : items)
    lines.push_back(item.is_string()
                        ? item.get<std::string>()
                        : item.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  return lines;
}

}  // namespace

namespace release {

std::vector<NotesSection> notes_sections(const ordered_json& notes) {
  std::vector<NotesSection> out;
  if (!notes.is_array() || notes.empty()) return out;
  // The first element decides the form of the whole list. ["Fixed the arrow", 5] gives one section
  // "Changes" with the lines "Fixed the arrow" and "5".
  if (notes[0].is_string()) return {NotesSection{"Changes", note_lines(notes)}};
  for (const ordered_json& section : notes) {
    // The order of the tests matters: `section["items"]` on a constant object may only be read
    // once `contains` has shown the key is there.
    if (!section.is_object() || !section.contains("items") || says_nothing(section["items"]))
      continue;
    out.push_back({text_or_empty(or_null(section, "title")), note_lines(section["items"])});
  }
  return out;
}

// Unlike `notes_sections`, this keeps sections whose items are empty, and tells a missing title
// (nothing) from an empty one, so the notes can be shown as published. At most one of `lines` and
// `sections` is filled.
BuildNotes build_notes(const ordered_json& notes) {
  BuildNotes out;
  if (!notes.is_array() || notes.empty()) return out;
  if (notes[0].is_string()) {
    out.lines = note_lines(notes);
    return out;
  }
  for (const ordered_json& section : notes) {
    if (!section.is_object()) continue;
    const ordered_json title = or_null(section, "title");
    out.sections.push_back(
        {title.is_string() ? std::optional(title.get<std::string>()) : std::nullopt,
         note_lines(or_null(section, "items"))});
  }
  return out;
}

std::vector<Release> read_releases(const Manifest& manifest) {
  std::vector<Release> out;
  // A release whose notes give no section is dropped here, so the result may be empty or may lack
  // the build's own release.
  const auto add = [&](std::string version, std::string date, const ordered_json& notes) {
    std::vector<NotesSection> sections = notes_sections(notes);
    if (!sections.empty())
      out.push_back({std::move(version), std::move(date), std::move(sections)});
  };
  // The day is the first ten characters of the time: "2030-04-05T08:00:00Z" gives "2030-04-05".
  // Without `published` the date stays empty.
  const std::string published = manifest.published.value_or("");
  add(manifest.label(), published.substr(0, std::min<size_t>(10, published.size())),
      manifest.notes);
  if (!manifest.history.is_array()) return out;
  // Entries keep the order of the published list; nothing is sorted, so newest first rests on how
  // `history` was written.
  for (const ordered_json& entry : manifest.history) {
    if (!entry.is_object()) continue;
    // An earlier release's label: its `version`, else its `build`.
    const ordered_json version = or_null(entry, "version");
    // Only an absent or null `version` falls back to `build`. A version of another kind, such as
    // the number 5, gives an empty label instead.
    add(text_or_empty(version.is_null() ? or_null(entry, "build") : version),
        text_or_empty(or_null(entry, "date")), or_null(entry, "notes"));
  }
  return out;
}

}  // namespace release

Manifest read_manifest(const ordered_json& json) {
  if (!json.is_object()) malformed("it is not a JSON object");
  const auto not_text = [](const char* key) {
    malformed(std::string("`") + key + "` is not a text");
  };
  Manifest manifest;
  manifest.package = text_field(json, "package");
  manifest.build = text_field(json, "build");
  manifest.version = optional_text(json, "version", not_text);
  manifest.channel = optional_text(json, "channel", not_text);
  manifest.edition = optional_text(json, "edition", not_text);
  manifest.published = optional_text(json, "published", not_text);
  manifest.expires = optional_text(json, "expires", not_text);
  if (manifest.expires && !is_time(*manifest.expires))
    malformed("`expires` is not a time written YYYY-MM-DDTHH:MM:SSZ");
  // The result is dropped on purpose: the call is made for its error. `optional_text` above lets
  // `published` be absent, which an app build may not do.
  if (is_app_package(manifest.package)) text_field(json, "published");
  const auto zip = json.find("zip");
  if (zip == json.end() || !zip->is_object()) malformed("`zip` is missing or not an object");
  manifest.zip.name = text_field(*zip, "name");
  // An absent hash becomes a JSON null, which `is_sha256` refuses, so a missing and a malformed
  // hash end in the same error.
  const ordered_json hash = zip->value("sha256", ordered_json());
  if (!is_sha256(hash)) malformed("`zip.sha256` is not a SHA-256");
  manifest.zip.sha256 = hash.get<std::string>();
  const auto addons = json.find("addons");
  if (addons == json.end() || !addons->is_array()) malformed("`addons` is missing or not a list");
  for (const auto& addon : *addons) {
    if (!addon.is_string()) malformed("`addons` holds something other than a text");
    manifest.addons.push_back(addon.get<std::string>());
  }
  const auto files = json.find("files");
  if (files == json.end() || !files->is_object()) malformed("`files` is missing or not an object");
  for (const auto& [name, hash] : files->items()) {
    if (!is_sha256(hash)) malformed("the hash of " + name + " is not a SHA-256");
    manifest.files.emplace(name, hash.get<std::string>());
  }
  manifest.notes = or_null(json, "notes");
  manifest.history = or_null(json, "history");
  manifest.json = json;
  // This must come after the fields above are filled, since `read_releases` takes the label,
  // `published`, `notes` and `history` from the manifest being built.
  manifest.releases = release::read_releases(manifest);
  manifest.build_notes = release::build_notes(manifest.notes);
  return manifest;
}

std::optional<Manifest> read_record(const ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  // A field of the wrong kind is treated as absent here, where `read_manifest` would throw. Only
  // `package`, `build`, `files` and `addons` can make the whole record fail.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto package = text("package"), build = text("build");
  const auto files = json.find("files"), addons = json.find("addons");
  if (!package || !build || files == json.end() || !files->is_object() || addons == json.end() ||
      !addons->is_array())
    return std::nullopt;
  Manifest manifest;
  manifest.package = *package;
  manifest.build = *build;
  for (const auto& [name, hash] : files->items()) {
    // Any text is taken as a hash in a record; the 64-digit form is checked only in
    // `read_manifest`.
    if (!hash.is_string()) return std::nullopt;
    manifest.files.emplace(name, hash.get<std::string>());
  }
  for (const auto& addon : *addons) {
    if (!addon.is_string()) return std::nullopt;
    manifest.addons.push_back(addon.get<std::string>());
  }
  manifest.version = text("version");
  manifest.channel = text("channel");
  manifest.edition = text("edition");
  manifest.published = text("published");
  manifest.expires = text("expires");
  const auto zip = json.find("zip");
  if (zip != json.end() && zip->is_object()) {
    const ordered_json name = zip->value("name", ordered_json()),
                       hash = zip->value("sha256", ordered_json());
    if (name.is_string()) manifest.zip.name = name.get<std::string>();
    if (hash.is_string()) manifest.zip.sha256 = hash.get<std::string>();
  }
  manifest.notes = or_null(json, "notes");
  manifest.history = or_null(json, "history");
  manifest.json = json;
  manifest.releases = release::read_releases(manifest);
  manifest.build_notes = release::build_notes(manifest.notes);
  return manifest;
}

namespace {

std::string show_format(const ordered_json& manifest) {
  // The value goes into an error message, so any kind must be printable: a text shows without
  // quotes, a number such as 3 as "3", and an absent field as "(none)".
  const auto it = manifest.find("format");
  if (it == manifest.end()) return "(none)";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool verifies(const std::string& key_text, std::string_view raw, const std::string& signature) {
  const auto key = decode_base64(key_text);
  // An Ed25519 public key is 32 raw bytes and a signature 64. Other lengths count as not verified
  // rather than as an error, so one bad key does not stop the others from being tried.
  if (!key || key->size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key->data()), 32));
  MdContext context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // Ed25519 takes no separate digest, hence the null digest type, and it needs the whole message
  // in one call, hence `EVP_DigestVerify` without update steps.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                          raw.size()) == 1;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += "'" + name + "'";
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string hex(const unsigned char* digest, unsigned int length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

[[noreturn]] void unreadable(const std::string& why) {
  throw Error("the build's archive cannot be read: " + why);
}

// Reads one entry, hashing while reading, never past its declared size.
std::string read_entry(zip_t* archive, zip_uint64_t index, const std::string& name,
                       zip_uint64_t size, std::string& digest) {
  ZipFile file(zip_fopen_index(archive, index, ZIP_FL_ENC_RAW));
  if (!file) unreadable(name + ": " + zip_strerror(archive));
  MdContext hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 is not available");
  std::string bytes;
  // The buffer is allocated at the size the archive declares, so the caller must have held that
  // size against the limit first, as `unpack` does.
  bytes.resize(static_cast<size_t>(size));
  constexpr zip_uint64_t PIECE = 1 << 20;
  zip_uint64_t done = 0;
  while (done < size) {
    // Reads ask for at most 1 MiB and never for more than the room left: an entry of 2.5 MiB, if
    // each read is filled, takes pieces of 1, 1 and 0.5 MiB.
    const zip_uint64_t want = std::min(PIECE, size - done);
    const zip_int64_t got = zip_fread(file.get(), bytes.data() + done, want);
    if (got < 0) unreadable(name + ": " + zip_file_strerror(file.get()));
    // A read of zero bytes before the declared size means the data ended early. Without this error
    // `done` would stop growing and the loop would never end.
    if (got == 0) unreadable(name + " is shorter than the archive says");
    EVP_DigestUpdate(hash.get(), bytes.data() + done, static_cast<size_t>(got));
    done += static_cast<zip_uint64_t>(got);
  }
  char extra = 0;
  // One more byte is asked for after the declared size, because the loop alone would cut a longer
  // entry off without noticing. An empty entry skips the loop but still gets this test.
  const zip_int64_t more = zip_fread(file.get(), &extra, 1);
  if (more < 0) unreadable(name + ": " + zip_file_strerror(file.get()));
  if (more > 0) unreadable(name + " is longer than the archive says");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), out, &length);
  digest = hex(out, length);
  return bytes;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // The table is built once, on the first call. It maps a byte to its 6-bit value, or to -1 when
  // the byte is not in the alphabet, '=' included.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  // Unpadded text and text with a stray line end are refused here, which is why callers strip the
  // white space around a signature first. An empty text decodes to an empty string, not to
  // nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only as padding in the last group; elsewhere it falls through to the table
      // and is refused. "ab=c" fails because its '=' is at position 2 while one padding character
      // allows only position 3.
      if (c == '=' && last && j >= 4 - padding) {
        values[j] = 0;
        continue;
      }
      values[j] = table[static_cast<unsigned char>(c)];
      if (values[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make three bytes, less the padding. "TWE=" gives 19, 22, 4 and 0, that is
    // 0x4D6100; one '=' drops the last byte and leaves "Ma".
    const unsigned triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out += static_cast<char>((triple >> 16) & 0xff);
    if (!(last && padding == 2)) out += static_cast<char>((triple >> 8) & 0xff);
    if (!(last && padding >= 1)) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

namespace {

// A readable signature that no key of a non-empty list verifies over the bytes: what a
// manifest and a signature of two different builds give.
bool mismatched(std::string_view raw, std::string_view signature,
                const std::optional<std::vector<std::string>>& keys) {
  const std::vector<std::string>& trusted = keys ? *keys : TRUSTED_KEYS;
  while (!signature.empty() && is_space(signature.front())) signature.remove_prefix(1);
  while (!signature.empty() && is_space(signature.back())) signature.remove_suffix(1);
  const auto decoded = decode_base64(signature);
  // With no keys or an unreadable signature a second fetch is not asked for; `verify_manifest`
  // then reports the cause itself.
  if (trusted.empty() || !decoded) return false;
  return std::none_of(trusted.begin(), trusted.end(),
                      [&](const std::string& key) { return verifies(key, raw, *decoded); });
}

}  // namespace

Manifest verify_manifest(std::string_view raw, std::string_view signature,
                         const std::optional<std::vector<std::string>>& keys,
                         const std::optional<std::string>& package) {
  const std::vector<std::string>& trusted = keys ? *keys : TRUSTED_KEYS;
  // An empty key list gets its own message; `any_of` over it would be false and blame the build
  // instead.
  if (trusted.empty()) throw Error("this copy of the app trusts no signing key yet");

  while (!signature.empty() && is_space(signature.front())) signature.remove_prefix(1);
  while (!signature.empty() && is_space(signature.back())) signature.remove_suffix(1);
  const auto decoded = decode_base64(signature);
  if (!decoded) throw Error("the build's signature is not readable");
  // One key that verifies is enough. The check runs over the bytes exactly as they came and before
  // any parsing, so JSON from an unsigned manifest is never interpreted.
  const bool signed_ok = std::any_of(trusted.begin(), trusted.end(), [&](const std::string& key) {
    return verifies(key, raw, *decoded);
  });
  if (!signed_ok) throw Error("the build is not signed by Trailvex; it was not installed");

  const auto parsed = parse_json(raw);
  if (!parsed || !parsed->is_object()) malformed("it is not a JSON object");
  // The format is tested before the other fields, so a build of a different format tells the
  // player to update rather than that the manifest is malformed.
  const auto format = parsed->find("format");
  if (format == parsed->end() || !format->is_number() || *format != FORMAT)
    throw Error("the build uses format " + show_format(*parsed) + "; update the companion app");
  Manifest manifest = read_manifest(*parsed);

  const std::string& offered = manifest.package;
  // A valid signature does not say which package was asked for: a signed manifest of another
  // package, served in this one's place, is stopped here.
  if (package && offered != *package)
    throw Error("the source offered " + offered + " where " + *package + " was expected");
  const std::string& zip = manifest.zip.name;
  // `download` puts this name straight after the package folder in the path it fetches, so it must
  // be one plain file name. The empty test comes first because `front()` needs at least one
  // character.
  if (zip.empty() || zip.find('/') != std::string::npos || zip.front() == '.')
    throw Error("the build names an odd zip: " + zip);
  // For an app build this list is empty, so a single entry in `addons` is enough to refuse it.
  const auto owned = folders(offered);
  for (const auto& addon : manifest.addons)
    if (std::find(owned.begin(), owned.end(), addon) == owned.end())
      throw Error("the build names folders its package does not own: " +
                  quoted_list(manifest.addons));
  // In the manifest's own order: the first bad path is the one told.
  for (const auto& [name, hash] : (*parsed)["files"].items()) safe_path(name, offered);
  return manifest;
}

std::string safe_path(const std::string& name, const std::string& package) {
  if (is_app_package(package)) {
    const std::string file = app_file(package);
    if (name != file) throw Error("refusing " + name + ": an app build holds only " + file);
    return name;
  }
  const auto outside = [&] { return Error("refusing a file outside the addon folders: " + name); };
  // A NUL would cut the path short wherever it is handed to the system.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find(':') != std::string::npos || name.find('\0') != std::string::npos)
    throw outside();
  std::vector<std::string> parts;
  size_t start = 0;
  // The path is split at each '/', dropping empty and "." parts: "Trailvex/./Guides//a.lua" gives
  // Trailvex, Guides and a.lua. The last step sets `start` past the end, which stops the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") throw outside();
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // The count is taken after the dropped parts, so "Trailvex/" and "./Trailvex" are both one part
  // and refused.
  if (parts.size() < 2) throw outside();
  const auto owned = folders(package);
  if (std::find(owned.begin(), owned.end(), parts.front()) == owned.end())
    throw Error("refusing to write " + parts.front() + ": " + package + " only manages " +
                joined(owned));
  const std::string last = lower(parts.back());
  if (std::find(release::NEVER.begin(), release::NEVER.end(), last) != release::NEVER.end())
    throw Error("refusing " + name + ": a collector secret is never shipped");
  std::string relative;
  // The result is joined again from the kept parts, so it can differ from `name` where that had
  // empty or "." parts.
  for (const auto& part : parts) relative += (relative.empty() ? "" : "/") + part;
  return relative;
}

Files unpack(const Manifest& manifest, std::string_view zipped) {
  const std::string& package = manifest.package;
  const auto& listed = manifest.files;
  // The whole archive is hashed before libzip sees it, so only bytes that match the manifest are
  // ever parsed.
  if (sha256(zipped) != manifest.zip.sha256)
    throw Error("the download does not match the signed build (damaged or replaced)");

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, and it reads from it without a copy, so `zipped`
  // must stay alive as long as `archive`.
  zip_source_t* source = zip_source_buffer_create(zipped.data(), zipped.size(), 0, &error);
  if (!source) {
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    unreadable(why);
  }
  Zip archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // libzip takes over the source only when opening succeeds. After a failure it is still ours to
    // free; after success `zip_discard` releases it with the archive.
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    unreadable(why);
  }
  zip_error_fini(&error);

  // The listed paths, indexed once for the archive's entries.
  std::unordered_map<std::string_view, std::string_view> hashes;
  hashes.reserve(listed.size());
  // The views point into `manifest.files`, which outlives this map, so no path or hash is copied.
  for (const auto& [name, hash] : listed) hashes.emplace(name, hash);

  const std::int64_t limit = is_app_package(package) ? MAX_APP : MAX_UNPACKED;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  Files files;
  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || !stat.name)
      unreadable(zip_strerror(archive.get()));
    const std::string entry = stat.name;
    // Folder entries hold no data and need not be listed, so they are skipped before the lookup
    // that would refuse them.
    if (!entry.empty() && entry.back() == '/') continue;
    // The name must equal a listed one byte for byte. For a manifest from `verify_manifest`, that
    // means every entry taken here has a path `safe_path` has accepted.
    const auto hash = hashes.find(entry);
    if (hash == hashes.end())
      throw Error("the zip holds a file the signed build does not list: " + entry);
    if (files.count(entry)) unreadable(entry + " appears twice");
    if (!(stat.valid & ZIP_STAT_SIZE)) unreadable(entry + " has no size");
    // The single size is tested before the cast and the sum, so the total cannot overflow. With a
    // limit of 100, entries of 60 and 50 stop at 110, before the second is unpacked.
    if (stat.size > static_cast<zip_uint64_t>(limit) ||
        (total += static_cast<std::int64_t>(stat.size)) > limit)
      throw Error("the build unpacks to more than it should");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
      unreadable(entry + " is encrypted");
    if ((stat.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0))
      unreadable(entry + " uses a compression this app cannot read");
    std::string digest;
    std::string bytes = read_entry(archive.get(), index, entry, stat.size, digest);
    if (digest != hash->second) throw Error(entry + " does not match the signed build");
    files.emplace(entry, std::move(bytes));
  }
  // Each file taken is listed and was taken once, so this subtraction cannot go below zero, and
  // any difference is the number of listed files not found.
  const size_t missing = listed.size() - files.size();
  if (missing > 0)
    throw Error("the zip is missing " + counted(static_cast<long long>(missing), "file", "files") +
                " of the signed build");
  return files;
}

namespace release {

Manifest latest(const std::string& source, const std::string& package,
                const std::optional<std::vector<std::string>>& keys,
                const std::optional<std::string>& token) {
  // Called only for its error on an unknown id; the list itself is not used.
  folders(package);
  // A source without the manifest or its signature has no build of the package
  // to offer.
  const auto fetch_file = [&](const std::string& name, std::int64_t limit, Error::Kind absent) {
    try {
      return fetch(source, package + "/" + name, limit, token, nullptr, pace().manifest_within);
    } catch (const Error& e) {
      // Only a missing file takes the meaning given by `absent`. Other failures, such as a needed
      // sign-in, pass on unchanged so the caller can still act on their kind.
      if (e.kind() != Error::Kind::missing) throw;
      throw Error(absent, e.what()).with_detail(e.detail());
    }
  };
  const auto fetch_pair = [&] {
    std::pair<std::string, std::string> pair;
    pair.first = fetch_file("manifest.json", 1'000'000, Error::Kind::not_published);
    const std::string bytes = fetch_file("manifest.sig", 10'000, Error::Kind::no_signature);
    pair.second.reserve(bytes.size());
    // Each byte outside ASCII becomes the UTF-8 replacement character, whose bytes are not in the
    // base64 alphabet. Such a signature is then refused as unreadable and causes no second fetch.
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80)
        pair.second += c;
      else
        pair.second += "\xEF\xBF\xBD";
    }
    return pair;
  };
  auto [raw, signature] = fetch_pair();
  // The two files come in two requests, so a publish between them gives a manifest and a
  // signature of different builds: a readable signature that no trusted key verifies is
  // fetched once more, as a pair, before the build is refused.
  if (mismatched(raw, signature, keys)) std::tie(raw, signature) = fetch_pair();
  // The full check runs on whichever pair is now held. There is no third fetch: a pair that still
  // does not match ends in the error of `verify_manifest`.
  return verify_manifest(raw, signature, keys, package);
}

Files download(const std::string& source, const Manifest& manifest,
               const std::optional<std::string>& token, const Progress& progress) {
  const std::string& package = manifest.package;
  // The limit here is on the archive as fetched; `unpack` sets a separate one on the unpacked size
  // for packages other than app builds. `within` is left at 0, so the time allowed follows the
  // archive's size.
  const std::int64_t limit = is_app_package(package) ? MAX_APP : MAX_ZIP;
  const std::string zipped =
      fetch(source, package + "/" + manifest.zip.name, limit, token, progress);
  return unpack(manifest, zipped);
}

std::pair<Manifest, Files> load(const std::string& source, const std::string& package,
                                const std::optional<std::vector<std::string>>& keys,
                                const std::optional<std::string>& token) {
  // The manifest has to come first, because it names the archive and holds the hashes its files
  // are checked against. An error in either step leaves the caller with neither.
  Manifest manifest = latest(source, package, keys, token);
  Files files = download(source, manifest, token);
  return {std::move(manifest), std::move(files)};
}

}  // namespace release
}  // namespace trailvex
