#include "publish.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "publish_files.h"
#include "disk.h"
#include "release_codec.h"
#include "release_manifest.h"

namespace trailvex::publish {
namespace {

// One deleter serves three OpenSSL handle types through overloads, so a throw at any point still
// frees what has been created.
struct SslDelete {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, SslDelete>;
using MdContext = std::unique_ptr<EVP_MD_CTX, SslDelete>;
using Bio = std::unique_ptr<BIO, SslDelete>;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte, which the resize drops again. A 32-byte key gives 4 * (34 / 3) = 44
// characters, a 64-byte signature 88.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(length));
  return out;
}

Pkey load_key(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the text has to outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw PublishError("out of memory");
  // No pass phrase is ever asked for: this tool writes plain keys, and a prompt
  // without a terminal would wait or ask twice.
  const auto no_pass_phrase = [](char*, int, int, void*) { return -1; };
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  // Looked at only after parsing has failed, to give the more helpful of two messages; the
  // callback's -1 is what makes an encrypted key fail here.
  if (!key && pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos)
    throw PublishError(
        "the private key is encrypted; use a key made by "
        "trailvex-publish keygen");
  // PEM can hold RSA, EC and other keys that parse just as well, so the type is checked apart from
  // the parse.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw PublishError("the private key is not an Ed25519 key in PEM form");
  return key;
}

// Derives both halves from the one parsed key, so the stored PEM and the public key cannot belong
// to different pairs.
KeyPair pair_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw PublishError("could not write the private key");
  char* data = nullptr;
  // `data` points into memory the BIO owns, so it is copied into the pair before the BIO goes out
  // of scope.
  const long size = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.private_pem.assign(data, static_cast<size_t>(size));
  unsigned char raw[32];
  // Goes in as the room in `raw` and comes back as the number of bytes written, which is why it is
  // compared with 32 afterwards.
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != 32)
    throw PublishError("could not read the public key");
  pair.public_key = base64(raw, length);
  return pair;
}

std::string now_utc() { return utc_text(std::chrono::system_clock::now()); }

// Reads digits at fixed positions and does not look at the separators, so the text must already
// have the form valid_time accepts. Text of another shape gives a wrong moment or an exception
// from stoi or substr.
std::chrono::sys_seconds time_of(const std::string& text) {
  using namespace std::chrono;
  const year_month_day date{year(std::stoi(text.substr(0, 4))),
                            month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                            day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  return sys_days(date) + hours(std::stoi(text.substr(11, 2))) +
         minutes(std::stoi(text.substr(14, 2))) + seconds(std::stoi(text.substr(17, 2)));
}

std::string text_of_time(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is between zero and one day even for moments
  // before 1970; a plain cast would give negative hours there.
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(when - day);
  char text[40];
  // Zero-padded fields of fixed width make alphabetical order equal to time order, which the
  // comparisons of publication and expiry times rely on.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Discarding an archive drops its pending changes without writing them, which is right for the
// error paths; after a successful close the archive must be released from its owner instead.
struct ZipDelete {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The archive has to be still open here, because the error text belongs to it. The message is
// built before the throw unwinds the owner that discards the archive.
[[noreturn]] void zip_failed(const std::string& what, zip_t* archive) {
  throw PublishError("could not make the archive: " + what + ": " + zip_strerror(archive));
}

// Length in Windows' own units (UTF-16), the measure of its 260-character limit.
size_t windows_length(const std::string& utf8) {
  // Expects valid UTF-8. A string of one ASCII letter, one two-byte letter and one four-byte emoji
  // has 7 bytes and counts as 1 + 1 + 2 = 4 units.
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: counted with its lead
    units += c >= 0xF0 ? 2 : 1;        // four-byte characters take a surrogate pair
  }
  return units;
}

}  // namespace

// Gives a warning and not a refusal, since the full length depends on where the game is installed.
// With several paths of the greatest length, the first one met is named.
std::optional<std::string> deep_path_notice(const Files& files) {
  std::string deepest;
  size_t length = 0;
  for (const auto& [path, bytes] : files) {
    size_t n = windows_length(path);
    if (n > length) length = n, deepest = path;
  }
  if (length <= DEEP_PATH) return std::nullopt;
  // Swaps one character for one, so the length measured with forward slashes still holds for the
  // text shown.
  std::replace(deepest.begin(), deepest.end(), '/', '\\');
  return "the deepest path, " + deepest + ", is " + std::to_string(length) +
         " characters below Interface\\AddOns; with the game in a deep folder it passes "
         "Windows' 260-character limit, which many tools and antivirus programs still keep "
         "(shorten folder or file names to stay within " +
         std::to_string(DEEP_PATH) + ")";
}

namespace {

// Addon folders named by the paths, the package's own first in registry order,
// then any others in the order met (the app's check then refuses those with its
// own reason).
std::vector<std::string> addons_of(const Files& files, const std::string& package) {
  std::vector<std::string> named;
  for (const auto& [path, bytes] : files) {
    const auto slash = path.find('/');
    // A path without a folder names no addon, so an app build made of a single file gets an empty
    // list.
    if (slash == std::string::npos || slash == 0) continue;
    const std::string folder = path.substr(0, slash);
    if (std::find(named.begin(), named.end(), folder) == named.end()) named.push_back(folder);
  }
  std::vector<std::string> addons;
  // Walking the owned folders, not the names found, is what gives registry order. With A and B
  // owned and B, X, A met in the files, the result is A, B, X.
  const auto owned = folders(package);
  for (const auto& folder : owned)
    if (std::find(named.begin(), named.end(), folder) != named.end()) addons.push_back(folder);
  for (const auto& folder : named)
    if (std::find(owned.begin(), owned.end(), folder) == owned.end()) addons.push_back(folder);
  return addons;
}

}  // namespace

KeyPair make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw PublishError("could not make an Ed25519 key");
  return pair_of(key.get());
}

// The key is parsed and written out again, so text around the PEM block does not reach the pair,
// and the public half is computed instead of being asked for.
KeyPair key_from_pem(const std::string& private_pem) {
  Pkey key = load_key(private_pem);
  return pair_of(key.get());
}

KeyPair read_private_key(const std::filesystem::path& file) {
  // Comes before the read, so a key file that fails this check is not loaded at all. It stands
  // outside the try, so its own message reaches the caller unchanged.
  check_private(file);
  std::string pem;
  try {
    pem = read_file(file);
  } catch (const std::exception& error) {
    throw PublishError("could not read the key " + file.string() + ": " + error.what());
  }
  return key_from_pem(pem);
}

bool holds_private_key(std::string_view bytes) {
  // PEM keys ("-----BEGIN ... PRIVATE KEY-----") and armored OpenPGP secret keys, such as the
  // apt repository's key.
  return bytes.find("PRIVATE KEY-----") != std::string_view::npos ||
         bytes.find("-----BEGIN PGP PRIVATE KEY BLOCK-----") != std::string_view::npos;
}

// Tests that the text decodes to 32 bytes, the length of an Ed25519 public key; whether those
// bytes are a usable key is not examined.
bool is_public_key(const std::string& text) {
  const auto raw = decode_base64(text);
  return raw && raw->size() == 32;
}

// Ed25519 does its own hashing, so the digest argument stays null and the data goes through the
// one-shot call; OpenSSL has no piecewise update for this key type.
std::string sign(const KeyPair& key, std::string_view data) {
  Pkey pkey = load_key(key.private_pem);
  MdContext context(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != 64)
    throw PublishError("could not sign the manifest");
  return base64(signature, length);
}

// Builds the archive in memory, in the order of `entries`. Entry order, compression and the fixed
// time stamp do not depend on when it runs, so the same unencrypted input gives the same bytes
// with the same library, and a build name taken from the zip's hash stays the same too.
std::string zip_entries(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipDelete> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw PublishError("could not make the archive");
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive) throw PublishError("could not make the archive");
  zip_source_keep(buffer.get());  // the archive's close must not free our buffer
  // Declared after `buffer`, so on a throw the archive is discarded first and the buffer it writes
  // to is released after it.
  std::unique_ptr<zip_t, ZipDelete> open(archive);
  constexpr time_t FIXED = 1'700'000'000;
  for (const auto& entry : entries) {
    zip_int64_t index;
    // A trailing slash marks a folder entry; its bytes, compression choice and password are not
    // used.
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_failed(entry.name, archive);
    } else {
      // The last argument, 0, leaves ownership with the caller. libzip reads these bytes only when
      // the archive is closed, so `entries` must stay unchanged until then.
      zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
      if (!data) zip_failed(entry.name, archive);
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // The archive takes over the data source only when the add succeeds, so after a failure it
        // has to be freed by hand.
        zip_source_free(data);
        zip_failed(entry.name, archive);
      }
      const auto at = static_cast<zip_uint64_t>(index);
      if (zip_set_file_compression(archive, at, entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0))
        zip_failed(entry.name, archive);
      if (!entry.password.empty() &&
          zip_file_set_encryption(archive, at, ZIP_EM_AES_256, entry.password.c_str()))
        zip_failed(entry.name, archive);
    }
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), FIXED, 0);
  }
  // All compression and encryption happens in this call. On success it frees the archive, so the
  // owner must let go of it to avoid a second free; on failure the archive is still open and its
  // owner discards it.
  if (zip_close(archive) != 0) zip_failed("closing", archive);
  (void)open.release();

  zip_source_t* source = buffer.get();
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The buffer source now holds the finished archive, and its stat gives the size to allocate
  // before reading.
  if (zip_source_stat(source, &stat) != 0 || zip_source_open(source) != 0)
    throw PublishError("could not read the archive back");
  std::string bytes(static_cast<size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  // A short read would leave zero bytes at the end of the string, so it is treated as a failure.
  if (got != static_cast<zip_int64_t>(bytes.size()))
    throw PublishError("could not read the archive back");
  return bytes;
}

std::string zip_files(const Files& files) {
  std::vector<ZipEntry> entries;
  entries.reserve(files.size());
  // Every file is deflated and unencrypted, and the archive's order is the map's order. No folder
  // entries are written; folders exist only through the file paths.
  for (const auto& [path, bytes] : files) entries.push_back({path, bytes, false, ""});
  return zip_entries(entries);
}

std::string manifest_text(const ordered_json& manifest) {
  // The namespace has to be spelled out: an unqualified call would find this same function and
  // recurse without end.
  return trailvex::manifest_text(manifest);
}

std::string now_text() { return now_utc(); }

// `time` must have passed valid_time. Days are added in UTC as 24 hours each, so month ends and
// leap years come out of the calendar conversion.
std::string days_after(const std::string& time, int days) {
  return text_of_time(time_of(time) + std::chrono::days(days));
}

bool valid_time(const std::string& text) {
  static const std::regex form(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$");
  std::smatch part;
  // Matching first guarantees that each part is a short run of digits, so the stoi calls below
  // cannot throw.
  if (!std::regex_match(text, part, form)) return false;
  const int year = std::stoi(part[1]), month = std::stoi(part[2]), day = std::stoi(part[3]);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is settled here, before the next line uses it as an index into DAYS.
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  // February gets its 29th day only in leap years: 29 February passes for 2000, divisible by 400,
  // and fails for 2100, divisible by 100 but not by 400.
  if (day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Second 60 is refused, so a leap second cannot be written in this form.
  return std::stoi(part[4]) < 24 && std::stoi(part[5]) < 60 && std::stoi(part[6]) < 60;
}

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_MANIFEST = 1'000'000;

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string lower_text(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Why Windows cannot hold this one part of a path, or empty when it can.
std::string windows_fault(const std::string& part) {
  for (const char c : part) {
    if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
    // The forward slash is not in the list because check_files has already split the path at it.
    // The backslash is, since Windows would read it as a separator.
    if (std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos)
      return std::string("it holds '") + c + "'";
  }
  if (!part.empty() && (part.back() == '.' || part.back() == ' '))
    return part.back() == '.' ? "it ends in a dot" : "it ends in a space";
  // Windows reserves device names whatever the extension or case, so only the text before the
  // first dot counts, less its trailing spaces. Both "NUL.tar.gz" and "con .txt" are refused,
  // while "console.txt" passes.
  std::string stem = lower_text(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::set<std::string> RESERVED = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  if (RESERVED.count(stem)) return "Windows reserves the name " + stem;
  return "";
}

std::string quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  // A length of 1 means only the opening bracket is there, so the first name gets no comma. Two
  // names give ['A', 'B'] and an empty list gives [].
  for (const auto& name : names) out += (out.size() > 1 ? ", '" : "'") + name + "'";
  return out + "]";
}

// Refuses what a player's app would refuse or could not write: the app's own
// path rules, then names Windows cannot hold, names that differ only in case,
// and files holding a private key.
void check_files(const Files& files, const std::string& package) {
  const auto owned = folders(package);
  const std::vector<std::string> addons = addons_of(files, package);
  // One folder outside the package is enough to refuse the build; the message then lists all the
  // folders found, the owned ones first.
  for (const auto& addon : addons)
    if (std::find(owned.begin(), owned.end(), addon) == owned.end())
      throw Error("the build names folders its package does not own: " + quoted(addons));
  std::map<std::string, std::string> spelled;  // lower-cased path (or folder) -> as given
  for (const auto& [path, bytes] : files) {
    // The returned value is not used, so a refusal has to arrive as an exception.
    safe_path(path, package);
    std::string prefix;
    size_t start = 0;
    // For "A/b.lua" the parts are "A" and "b.lua" and the prefixes "A" and "A/b.lua". The last
    // part sets `start` one past the end, which stops the loop; a trailing slash gives one more,
    // empty part, which is passed over.
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (const std::string fault = windows_fault(part); !fault.empty())
        throw PublishError("refusing " + path + ": Windows cannot hold the name '" + part + "' (" +
                           fault + ")");
      prefix += (prefix.empty() ? "" : "/") + part;
      // Recording every prefix, not just whole paths, catches folders that clash. After
      // "A/Lib/x.lua" has stored "a/lib" as "A/Lib", the path "A/lib/y.lua" finds another spelling
      // and is refused, although the file names differ. A second file in "A/Lib" finds the same
      // spelling and passes.
      const auto [it, added] = spelled.emplace(lower_text(prefix), prefix);
      if (!added && it->second != prefix)
        throw PublishError("refusing " + prefix + ": " + it->second +
                           " differs from it only in case, and Windows holds one of the two");
    }
    if (holds_private_key(bytes))
      throw PublishError("refusing " + path + ": it holds a private key");
  }
}

// Eight random bytes become 16 hex digits, the high half of each byte first, so 0x3F is written
// "3f". A failing random source stops the publish instead of giving a predictable folder name.
std::string random_hex() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) throw PublishError("no secure random source");
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : raw) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

// The build a package folder holds now, as far as it can be read.
struct Current {
  // The raw bytes are kept beside the parsed form because the signature covers the bytes exactly
  // as written. Callers take empty manifest bytes to mean that there is no build.
  std::string manifest_bytes, signature;
  std::optional<ordered_json> manifest;  // a JSON object, else nothing
};

Current current_build(const fs::path& folder) {
  Current now;
  std::error_code error;
  // With the error code given, a missing folder counts as no build instead of throwing. A
  // signature without a manifest is not read either.
  if (!fs::is_regular_file(folder / "manifest.json", error)) return now;
  now.manifest_bytes = read_file(folder / "manifest.json");
  if (fs::is_regular_file(folder / "manifest.sig", error))
    now.signature = read_file(folder / "manifest.sig");
  // A manifest that does not parse still leaves its bytes in the result, so callers can tell a
  // damaged build from an absent one.
  if (auto parsed = parse_json(now.manifest_bytes); parsed && parsed->is_object())
    now.manifest = std::move(*parsed);
  return now;
}

// A missing manifest, a missing key and a value that is not a string all come back as empty text,
// so callers have one case to test.
std::string text_of(const std::optional<ordered_json>& manifest, const char* key) {
  if (!manifest) return "";
  const auto it = manifest->find(key);
  return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Leftovers of publishes that were stopped: only a publish holding the lock
// makes them, so under the lock none belongs to a live one.
void remove_leftovers(const std::filesystem::path& source, const std::string& package) {
  const std::string prefix = "." + package + ".new-";
  std::error_code error;
  std::vector<std::filesystem::path> found;  // listed whole first: removing while listing skips
  for (const auto& entry : std::filesystem::directory_iterator(source, error))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  for (const auto& path : found) disk().remove(path);
}

void trade_places(const std::filesystem::path& fresh, const std::filesystem::path& folder,
                  const std::string& copied) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
    disk().rename(fresh, folder);
    return;
  }
  try {
    disk().exchange(fresh, folder);
  } catch (const std::filesystem::filesystem_error& failed) {
    if (failed.code() == std::errc::not_supported)
      throw PublishError("the file system of " + folder.parent_path().string() +
                         " cannot switch a folder in one step; publish into a folder on a "
                         "local disk and copy " +
                         copied + " from there");
    throw;
  }
}

namespace {

// Writes `files` into a fresh folder beside <source>/<package>, with a copy of
// each of `keep` (archives of the package folder now), and trades places
// with the package folder in one step. Returns what the maker should know about
// the clean-up.
std::vector<std::string> switch_in(
    const fs::path& source, const std::string& package,
    const std::vector<std::pair<std::string, std::string_view>>& files,
    const std::vector<std::string>& keep) {
  Disk& d = disk();
  const fs::path folder = source / package;
  const fs::path fresh = source / ("." + package + ".new-" + random_hex());
  bool switched = false;
  try {
    d.make_folder(fresh);
    std::vector<fs::path> written;
    for (const auto& [name, bytes] : files) {
      d.write(fresh / name, bytes);
      written.push_back(fresh / name);
    }
    for (const std::string& name : keep) {
      d.copy(folder / name, fresh / name);
      written.push_back(fresh / name);
    }
    d.sync_below(fresh, written);
    d.sync(fresh);
    trade_places(fresh, folder, "that source");
    switched = true;
    sync_path(source);
  } catch (...) {
    if (!switched) {
      try {
        d.remove(fresh);
      } catch (...) {
      }
    }
    throw;
  }
  // The folder of the fresh name now holds the build that was replaced.
  try {
    if (fs::exists(fresh)) d.remove(fresh);
  } catch (const std::exception& error) {
    return {
        "the replaced build could not be removed (the next publish removes "
        "it): " +
        std::string(error.what())};
  }
  return {};
}

// The history entries of the previous build's manifest, the previous build
// first.
ordered_json history_after(const std::optional<ordered_json>& previous, const std::string& build) {
  ordered_json history = ordered_json::array();
  if (!previous) return history;
  // Publishing the same build again must not list it as its own predecessor. With previous build
  // b2 and history [b1], a new b3 gets [b2, b1], while publishing b2 again gets [b1].
  if (!text_of(previous, "build").empty() && text_of(previous, "build") != build) {
    ordered_json entry;
    entry["version"] = text_of(previous, "version").empty() ? text_of(previous, "build")
                                                            : text_of(previous, "version");
    entry["build"] = text_of(previous, "build");
    // The first ten characters are the date part of the time; a missing time gives empty text.
    entry["date"] = text_of(previous, "published").substr(0, 10);
    const auto notes = previous->find("notes");
    entry["notes"] = notes != previous->end() && notes->is_array() ? *notes : ordered_json::array();
    history.push_back(std::move(entry));
  }
  const auto older = previous->find("history");
  if (older != previous->end() && older->is_array())
    for (const auto& entry : *older) history.push_back(entry);
  return history;
}

// Whether the pair now published verifies with `public_key`.
bool signed_with(const Current& now, const std::string& public_key) {
  try {
    // Only this one key is offered, so success cannot come from another trusted key. Any failure,
    // a missing signature included, counts as not signed.
    verify_manifest(now.manifest_bytes, now.signature, std::vector<std::string>{public_key});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The manifest text, with the oldest history entries dropped while it would
// pass 1 MB.
std::string fitting_text(Manifest& manifest, std::vector<std::string>& notices) {
  // Changes `manifest` as well as returning its text, so the caller must derive the JSON form
  // after this call for the two to agree. A text of exactly the limit is accepted.
  std::string text = manifest_text(manifest);
  if (text.size() <= MAX_MANIFEST) return text;
  if (manifest.history.is_null() || manifest.history.empty())
    throw PublishError("the manifest is larger than 1 MB; players' apps refuse it");
  // A copy is needed because each trial below overwrites the history in the manifest.
  const ordered_json all = manifest.history;
  // The most entries that fit, found by halving: the text grows with every
  // entry kept.
  size_t fits = 0, over = all.size();
  std::string best;
  const auto with = [&](size_t kept) {
    ordered_json& history = manifest.history;
    history = ordered_json::array();
    for (size_t i = 0; i < kept; ++i) history.push_back(all[i]);
    return manifest_text(manifest);
  };
  best = with(0);
  if (best.size() > MAX_MANIFEST)
    throw PublishError(
        "the manifest is larger than 1 MB even without its history; players' "
        "apps refuse it");
  while (over - fits > 1) {
    const size_t middle = fits + (over - fits) / 2;
    std::string attempt = with(middle);
    if (attempt.size() <= MAX_MANIFEST) {
      fits = middle;
      best = std::move(attempt);
    } else {
      over = middle;
    }
  }
  // The last trial may have been one that was too large, so the manifest is set back to the count
  // that fits and matches `best` again.
  with(fits);
  // With nothing kept the history becomes null instead of an empty array, and the text is made
  // anew so that it describes this final state.
  if (fits == 0) manifest.history = nullptr;
  if (fits == 0) best = manifest_text(manifest);
  notices.push_back("dropped the " + std::to_string(all.size() - fits) +
                    " oldest history entries to keep the manifest under 1 MB");
  return best;
}

std::vector<std::string> addon_list(const ordered_json& manifest) {
  std::vector<std::string> out;
  const auto it = manifest.find("addons");
  if (it != manifest.end() && it->is_array())
    for (const auto& name : *it)
      if (name.is_string()) out.push_back(name.get<std::string>());
  return out;
}

// The maker's inputs, checked before anything is read at the source: the package, the files,
// the publication time, and for the Windows app build the stamp its program carries (returned;
// nothing for any other package).
std::optional<image::Stamp> checked_inputs(const BuildOptions& options, const Files& files) {
  const std::string& package = options.package;
  folders(package);  // an unknown package fails with the app's message
  if (files.empty()) throw PublishError("the build holds no files");
  if (!options.published.empty() && !valid_time(options.published))
    throw PublishError("the publication time " + options.published +
                       " is not a real moment in the form YYYY-MM-DDTHH:MM:SSZ");
  // The Windows app build is the program's own: its id and time are the stamp it carries, so
  // the app that runs it knows it as the build it is and is never offered it again.
  std::optional<image::Stamp> stamp;
  if (package == release::APP) {
    stamp = app_program_stamp(files.begin()->second);
    if (!options.build.empty() && options.build != stamp->build)
      throw PublishError("the build id " + options.build +
                         " differs from the one the program carries (" + stamp->build +
                         "); an app build is named by its program's stamp");
    if (!options.published.empty() && options.published != stamp->published)
      throw PublishError(
          "--published " + options.published +
          " differs from the publication time the program "
          "carries (" +
          stamp->published +
          "): players' apps compare the manifest's time with the stamp of the copy they run, so "
          "a later time would offer this build again at every check to the players who have it; "
          "leave --published out (the program's own time is used)");
  }
  check_files(files, package);
  return stamp;
}

// What names a build: its id and its archive's name and digest.
struct BuildName {
  std::string build, zip_name, zip_sha;
};

// The name of the build whose archive is `zipped`; Error when the archive is larger than the
// app takes.
BuildName build_name(const BuildOptions& options, const std::optional<image::Stamp>& stamp,
                     const std::string& zipped) {
  const std::string& package = options.package;
  BuildName name;
  name.zip_sha = sha256(zipped);
  name.build = stamp                   ? stamp->build
               : options.build.empty() ? name.zip_sha.substr(0, 8)
                                       : options.build;
  name.zip_name = package + "-" + name.build + ".zip";
  const std::int64_t limit = is_app_package(package) ? MAX_APP : MAX_ZIP;
  if (static_cast<std::int64_t>(zipped.size()) > limit)
    throw Error(package + "/" + name.zip_name + " is larger than " +
                std::to_string(limit / 1'000'000) + " MB");
  return name;
}

// The keys the new build must verify with: the ones the app trusts, and `key` when it is not
// one of them but signed the build published now.
std::vector<std::string> signing_keys(const BuildOptions& options, const KeyPair& key,
                                      const Current& now) {
  std::vector<std::string> keys = options.trusted;
  if (std::find(keys.begin(), keys.end(), key.public_key) != keys.end()) return keys;
  if (now.manifest_bytes.empty() || !signed_with(now, key.public_key))
    throw PublishError("the key " + key.public_key +
                       " is not one the app trusts, and it did not sign the build published "
                       "now; players would refuse this build (give the app's key, or "
                       "--trust the key when the app trusts it)");
  keys.push_back(key.public_key);
  return keys;
}

// Sets the manifest's publication time and expiry; PublishError when the time is before that
// of the build published now (unless allowed) or the expiry is not later than it.
void set_times(Manifest& manifest, const BuildOptions& options,
               const std::optional<image::Stamp>& stamp, const Current& now) {
  const std::string published = stamp                       ? stamp->published
                                : options.published.empty() ? now_utc()
                                                            : options.published;
  const std::string before = text_of(now.manifest, "published");
  if (!options.allow_earlier && !before.empty() && published < before)
    throw PublishError("the publication time " + published +
                       " is before that of the build "
                       "published now (" +
                       before + "); players would keep that build");
  manifest.published = published;
  // An app program is stamped when it is built, which may be days before it is published: its
  // manifest lasts from the publishing on.
  const std::string expires =
      !options.expires.empty()
          ? options.expires
          : days_after(stamp ? std::max(published, now_utc()) : published, EXPIRES_AFTER_DAYS);
  if (!valid_time(expires) || expires <= published)
    throw PublishError("the expiry " + expires +
                       " must be a real moment written YYYY-MM-DDTHH:MM:SSZ, later than the "
                       "publication time " +
                       published);
  manifest.expires = expires;
}

// The manifest of the new build, its history carried on from the build published now.
Manifest new_manifest(const BuildOptions& options, const std::optional<image::Stamp>& stamp,
                      const BuildName& name, const Current& now, const Files& files) {
  Manifest manifest;
  manifest.package = options.package;
  manifest.build = name.build;
  if (!options.version.empty()) manifest.version = options.version;
  set_times(manifest, options, stamp, now);
  if (!options.channel.empty()) manifest.channel = options.channel;
  if (!options.edition.empty()) manifest.edition = options.edition;
  if (options.notes) manifest.notes = *options.notes;
  ordered_json history = history_after(now.manifest, name.build);
  if (!history.empty()) manifest.history = std::move(history);
  manifest.zip = {name.zip_name, name.zip_sha};
  manifest.addons = addons_of(files, options.package);
  for (const auto& [path, bytes] : files) manifest.files[path] = sha256(bytes);
  return manifest;
}

// The notice naming the addon folders of the build published now that `kept` leaves out.
std::optional<std::string> dropped_notice(const Current& now,
                                          const std::vector<std::string>& kept) {
  if (!now.manifest) return std::nullopt;
  std::string names;
  for (const auto& folder : addon_list(*now.manifest))
    if (std::find(kept.begin(), kept.end(), folder) == kept.end())
      names += (names.empty() ? "" : ", ") + folder;
  if (names.empty()) return std::nullopt;
  return "this build drops folders the previous build had: " + names;
}

// The archive of the build published now, kept beside the new one while players may still be
// downloading it: none when it has the new archive's name, is not a plain file name of
// `folder`, or is missing.
std::vector<std::string> kept_archive(const Current& now, const fs::path& folder,
                                      const std::string& zip_name) {
  if (!now.manifest) return {};
  const auto zip = now.manifest->find("zip");
  if (zip == now.manifest->end() || !zip->is_object() || !zip->contains("name") ||
      !(*zip)["name"].is_string())
    return {};
  const std::string keep = (*zip)["name"].get<std::string>();
  std::error_code error;
  if (keep == zip_name || keep.find('/') != std::string::npos || keep.empty() || keep[0] == '.' ||
      !fs::is_regular_file(folder / keep, error))
    return {};
  return {keep};
}

}  // namespace

Published publish_files(const std::filesystem::path& source, const KeyPair& key,
                        const BuildOptions& options, const Files& files) {
  const std::string& package = options.package;
  const std::optional<image::Stamp> stamp = checked_inputs(options, files);

  Published out;
  out.zipped = zip_files(files);
  const BuildName name = build_name(options, stamp, out.zipped);
  out.folder = source / package;

  disk().make_folder(source);
  PackageLock lock(source, package);
  remove_leftovers(source, package);
  const Current now = current_build(out.folder);
  const std::vector<std::string> keys = signing_keys(options, key, now);

  Manifest manifest = new_manifest(options, stamp, name, now, files);
  out.manifest_bytes = fitting_text(manifest, out.notices);
  out.manifest = manifest_json(manifest);
  out.signature = sign(key, out.manifest_bytes);
  // The app's own checks, so that what it would refuse is never published.
  unpack(verify_manifest(out.manifest_bytes, out.signature, keys, package), out.zipped);

  if (!is_app_package(package))
    if (std::optional<std::string> notice = deep_path_notice(files)) out.notices.push_back(*notice);
  if (std::optional<std::string> notice = dropped_notice(now, manifest.addons))
    out.notices.push_back(*notice);

  const std::string signature = out.signature + "\n";
  for (auto& notice : switch_in(source, package,
                                {{name.zip_name, out.zipped},
                                 {"manifest.sig", signature},
                                 {"manifest.json", out.manifest_bytes}},
                                kept_archive(now, out.folder, name.zip_name)))
    out.notices.push_back(std::move(notice));
  return out;
}

namespace {

bool skipped_name(const std::string& name) {
  if (name.empty()) return false;
  // Covers hidden files and folders and editor backups such as "Core.lua~"; the endings below are
  // compared in lower case, so "Core.BAK" is skipped as well.
  if (name[0] == '.' || name.back() == '~') return true;
  for (const char* end : {".swp", ".swo", ".bak"})
    if (name.size() > std::strlen(end) && lower_text(name).ends_with(end)) return true;
  return false;
}

}  // namespace

Collected collect(const std::vector<std::filesystem::path>& inputs, const std::string& package,
                  const std::filesystem::path& source) {
  Collected out;
  if (inputs.empty()) throw PublishError("name the addon folders or the app file to publish");
  if (is_app_package(package)) {
    if (inputs.size() != 1 || !fs::is_regular_file(inputs[0]))
      throw PublishError("an app build is made of exactly one file");
    // The build holds the file under the one name the app takes, whatever it is called here
    // (the installed program is trailvex.exe).
    out.files[app_file(package)] = read_file(inputs[0]);
    return out;
  }
  // Names first: a folder of another package is refused before anything is
  // read.
  std::vector<std::string> names;
  std::map<std::string, fs::path> by_name;
  for (const auto& input : inputs) {
    if (fs::is_symlink(input) || !fs::is_directory(input))
      throw PublishError(input.string() + " is not an addon folder");
    const fs::path folder = fs::absolute(input).lexically_normal();
    const std::string name =
        (folder.has_filename() ? folder : folder.parent_path()).filename().string();
    if (const auto [it, added] = by_name.emplace(name, input); !added)
      throw PublishError("two input folders are named " + name + ": " + it->second.string() +
                         " and " + input.string());
    names.push_back(name);
  }
  const auto owned = folders(package);
  std::vector<std::string> listed;
  for (const auto& folder : owned)
    if (by_name.count(folder)) listed.push_back(folder);
  bool foreign = false;
  for (const auto& name : names)
    if (std::find(owned.begin(), owned.end(), name) == owned.end()) {
      listed.push_back(name);
      foreign = true;
    }
  if (foreign) throw Error("the build names folders its package does not own: " + quoted(listed));
  if (!source.empty()) {
    std::error_code error;
    const fs::path where = fs::weakly_canonical(source, error);
    for (const auto& input : inputs) {
      const fs::path folder = fs::canonical(input);
      const fs::path rest = where.lexically_relative(folder);
      if (!error && !rest.empty() && *rest.begin() != "..")
        throw PublishError("the source folder " + source.string() +
                           " lies inside the addon "
                           "folder " +
                           input.string() + "; it would be packed into the build");
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const fs::path& input = inputs[i];
    for (auto it = fs::recursive_directory_iterator(input);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(input).generic_string();
      if (skipped_name(it->path().filename().string())) {
        out.skipped.push_back(names[i] + "/" + relative + (it->is_directory() ? "/" : ""));
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink())
        throw PublishError("refusing the link " + it->path().string() +
                           ": a build holds only plain files");
      if (!it->is_regular_file()) continue;
      out.files[names[i] + "/" + relative] = read_file(it->path());
    }
  }
  return out;
}

void write_build(const std::filesystem::path& source, const std::string& package,
                 std::string_view manifest_bytes, std::string_view signature,
                 const std::string& zip_name, std::string_view zipped) {
  // The manifest and signature are written exactly as given, with no signing or verification here.
  // It uses the same lock, clean-up and switch as a full publish.
  disk().make_folder(source);
  PackageLock lock(source, package);
  remove_leftovers(source, package);
  std::vector<std::pair<std::string, std::string_view>> files;
  // A hand-made build may name an odd archive; such a name is not written
  // anywhere.
  if (!zip_name.empty() && zip_name.find('/') == std::string::npos && zip_name[0] != '.' &&
      zip_name != "manifest.sig" && zip_name != "manifest.json")
    files.emplace_back(zip_name, zipped);
  files.emplace_back("manifest.sig", signature);
  files.emplace_back("manifest.json", manifest_bytes);
  // With nothing to keep, archives of the replaced build go away with its folder.
  switch_in(source, package, files, {});
}

Published refresh_build(const std::filesystem::path& source, const std::string& package,
                        const KeyPair& key, const std::string& expires,
                        const std::vector<std::string>& trusted) {
  folders(package);  // an unknown package fails with the app's message
  // The default counts from now, not from the build's publication time, so an old build gets a
  // full new term.
  const std::string until = expires.empty() ? days_after(now_utc(), EXPIRES_AFTER_DAYS) : expires;
  if (!valid_time(until) || until <= now_utc())
    throw PublishError("the expiry " + until +
                       " must be a real moment written YYYY-MM-DDTHH:MM:SSZ, in the future");
  Published out;
  out.folder = source / package;
  PackageLock lock(source, package);
  remove_leftovers(source, package);
  const Current now = current_build(out.folder);
  if (now.manifest_bytes.empty())
    throw PublishError("there is no build of " + package + " in " + source.string() +
                       " to refresh");
  std::vector<std::string> keys = trusted;
  // The given key joins the list so that a build it signed verifies even when the app's list lacks
  // it.
  keys.push_back(key.public_key);
  const Manifest verified = verify_manifest(now.manifest_bytes, now.signature, keys, package);
  // The check above can pass because of some other trusted key. This one makes sure that the key
  // about to sign is itself trusted or signed the present build.
  if (!signed_with(now, key.public_key) &&
      std::find(trusted.begin(), trusted.end(), key.public_key) == trusted.end())
    throw PublishError("the key " + key.public_key +
                       " did not sign the build published now and is not one the app trusts");

  // Starts from the verified manifest, so the build, its file hashes and its publication time
  // carry over; besides the expiry, only the history may change, if the text has to be shortened.
  Manifest manifest = verified;
  manifest.expires = until;
  out.manifest_bytes = fitting_text(manifest, out.notices);
  out.manifest = manifest_json(manifest);
  out.signature = sign(key, out.manifest_bytes);
  // Runs the same verification on the new pair before anything on disk is switched.
  verify_manifest(out.manifest_bytes, out.signature, keys, package);

  // The archives now in the folder stay (the build's, and the previous one players may still
  // be downloading).
  std::vector<std::string> archives;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(out.folder, error)) {
    const std::string name = entry.path().filename().string();
    // Takes in every regular file that is not hidden and not one of the two files written anew,
    // whatever its ending; folders are not carried over.
    if (name != "manifest.json" && name != "manifest.sig" && name[0] != '.' &&
        entry.is_regular_file(error))
      archives.push_back(name);
  }
  // Directory listings come in no set order, so sorting makes the order of copying the same on
  // each run.
  std::sort(archives.begin(), archives.end());
  const std::string signature = out.signature + "\n";
  for (auto& notice :
       switch_in(source, package,
                 {{"manifest.sig", signature}, {"manifest.json", out.manifest_bytes}}, archives))
    out.notices.push_back(std::move(notice));
  return out;
}

}  // namespace trailvex::publish
