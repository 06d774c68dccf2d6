#include "publish.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

namespace trailvex::publish {
namespace {

struct SslDelete {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, SslDelete>;
using MdContext = std::unique_ptr<EVP_MD_CTX, SslDelete>;
using Bio = std::unique_ptr<BIO, SslDelete>;

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                     static_cast<int>(size));
  out.resize(static_cast<size_t>(length));
  return out;
}

Pkey load_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw PublishError("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw PublishError("the private key is not an Ed25519 key in PEM form");
  return key;
}

KeyPair pair_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw PublishError("could not write the private key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.private_pem.assign(data, static_cast<size_t>(size));
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != 32)
    throw PublishError("could not read the public key");
  pair.public_key = base64(raw, length);
  return pair;
}

std::string now_utc() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

struct ZipDelete {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

[[noreturn]] void zip_failed(const std::string& what, zip_t* archive) {
  throw PublishError("could not make the archive: " + what + ": " + zip_strerror(archive));
}

// Addon folders named by the paths, the package's own first in registry order, then any
// others in the order met (the app's check then refuses those with its own reason).
ordered_json addons_of(const Files& files, const std::string& package) {
  std::vector<std::string> named;
  for (const auto& [path, bytes] : files) {
    const auto slash = path.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    const std::string folder = path.substr(0, slash);
    if (std::find(named.begin(), named.end(), folder) == named.end()) named.push_back(folder);
  }
  ordered_json addons = ordered_json::array();
  const auto owned = folders(package);
  for (const auto& folder : owned)
    if (std::find(named.begin(), named.end(), folder) != named.end()) addons.push_back(folder);
  for (const auto& folder : named)
    if (std::find(owned.begin(), owned.end(), folder) == owned.end()) addons.push_back(folder);
  return addons;
}

ordered_json history_after(const std::filesystem::path& folder, const std::string& build) {
  std::error_code error;
  const auto file = folder / "manifest.json";
  if (!std::filesystem::is_regular_file(file, error)) return ordered_json::array();
  const auto previous = parse_json(read_file(file));
  if (!previous || !previous->is_object()) return ordered_json::array();
  ordered_json history = ordered_json::array();
  const auto text = [&](const char* key) {
    const auto it = previous->find(key);
    return it != previous->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!text("build").empty() && text("build") != build) {
    ordered_json entry;
    entry["version"] = text("version").empty() ? text("build") : text("version");
    entry["build"] = text("build");
    entry["date"] = text("published").substr(0, 10);
    const auto notes = previous->find("notes");
    entry["notes"] = notes != previous->end() && notes->is_array() ? *notes : ordered_json::array();
    history.push_back(std::move(entry));
  }
  const auto older = previous->find("history");
  if (older != previous->end() && older->is_array())
    for (const auto& entry : *older) history.push_back(entry);
  return history;
}

}  // namespace

KeyPair make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw PublishError("could not make an Ed25519 key");
  return pair_of(key.get());
}

KeyPair key_from_pem(const std::string& private_pem) {
  Pkey key = load_key(private_pem);
  return pair_of(key.get());
}

void write_private_key(const std::filesystem::path& file, const KeyPair& key) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      throw PublishError(file.string() + " exists already; a key is never overwritten");
    throw PublishError("could not create " + file.string() + ": " + std::strerror(errno));
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < key.private_pem.size()) {
    const ssize_t wrote = ::write(fd, key.private_pem.data() + done, key.private_pem.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const std::string why = std::strerror(errno);
    std::filesystem::remove(file);
    throw PublishError("could not write " + file.string() + ": " + why);
  }
}

KeyPair read_private_key(const std::filesystem::path& file) {
  std::string pem;
  try {
    pem = read_file(file);
  } catch (const std::exception& error) {
    throw PublishError("could not read the key " + file.string() + ": " + error.what());
  }
  return key_from_pem(pem);
}

std::string sign(const KeyPair& key, std::string_view data) {
  Pkey pkey = load_key(key.private_pem);
  MdContext context(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != 64)
    throw PublishError("could not sign the manifest");
  return base64(signature, length);
}

std::string zip_entries(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipDelete> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw PublishError("could not make the archive");
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive) throw PublishError("could not make the archive");
  zip_source_keep(buffer.get());  // the archive's close must not free our buffer
  std::unique_ptr<zip_t, ZipDelete> open(archive);
  constexpr time_t FIXED = 1'700'000'000;
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_failed(entry.name, archive);
    } else {
      zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
      if (!data) zip_failed(entry.name, archive);
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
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
  if (zip_close(archive) != 0) zip_failed("closing", archive);
  (void)open.release();

  zip_source_t* source = buffer.get();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) != 0 || zip_source_open(source) != 0)
    throw PublishError("could not read the archive back");
  std::string bytes(static_cast<size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  if (got != static_cast<zip_int64_t>(bytes.size()))
    throw PublishError("could not read the archive back");
  return bytes;
}

std::string zip_files(const Files& files) {
  std::vector<ZipEntry> entries;
  entries.reserve(files.size());
  for (const auto& [path, bytes] : files) entries.push_back({path, bytes, false, ""});
  return zip_entries(entries);
}

std::string manifest_text(const ordered_json& manifest) { return json_indented(manifest) + "\n"; }

Published publish_files(const std::filesystem::path& source, const KeyPair& key,
                        const BuildOptions& options, const Files& files) {
  const std::string& package = options.package;
  folders(package);  // an unknown package fails with the app's message
  if (files.empty()) throw PublishError("the build holds no files");

  Published out;
  out.zipped = zip_files(files);
  const std::string zip_sha = sha256(out.zipped);
  const std::string build = options.build.empty() ? zip_sha.substr(0, 8) : options.build;
  const std::string zip_name = package + "-" + build + ".zip";
  const std::int64_t limit = is_app_package(package) ? MAX_APP : MAX_ZIP;
  if (static_cast<std::int64_t>(out.zipped.size()) > limit)
    throw ReleaseError(package + "/" + zip_name + " is larger than " +
                       std::to_string(limit / 1'000'000) + " MB");
  out.folder = source / package;

  ordered_json& manifest = out.manifest;
  manifest["format"] = FORMAT;
  manifest["package"] = package;
  manifest["build"] = build;
  if (!options.version.empty()) manifest["version"] = options.version;
  manifest["published"] = options.published.empty() ? now_utc() : options.published;
  if (!options.channel.empty()) manifest["channel"] = options.channel;
  if (!options.edition.empty()) manifest["edition"] = options.edition;
  if (options.notes) manifest["notes"] = *options.notes;
  ordered_json history = history_after(out.folder, build);
  if (!history.empty()) manifest["history"] = std::move(history);
  manifest["zip"] = {{"name", zip_name}, {"sha256", zip_sha}};
  manifest["addons"] = addons_of(files, package);
  ordered_json listed = ordered_json::object();
  for (const auto& [path, bytes] : files) listed[path] = sha256(bytes);
  manifest["files"] = std::move(listed);

  out.manifest_bytes = manifest_text(manifest);
  out.signature = sign(key, out.manifest_bytes);
  // The app's own checks, so that what it would refuse is never published.
  verify_manifest(out.manifest_bytes, out.signature, std::vector<std::string>{key.public_key},
                  package);
  unpack(manifest, out.zipped);

  write_build(source, package, out.manifest_bytes, out.signature + "\n", zip_name, out.zipped);
  return out;
}

Files collect(const std::vector<std::filesystem::path>& inputs, const std::string& package) {
  namespace fs = std::filesystem;
  Files files;
  if (inputs.empty()) throw PublishError("name the addon folders or the app file to publish");
  if (is_app_package(package)) {
    if (inputs.size() != 1 || !fs::is_regular_file(inputs[0]))
      throw PublishError("an app build is made of exactly one file");
    files[inputs[0].filename().string()] = read_file(inputs[0]);
    return files;
  }
  for (const auto& input : inputs) {
    if (fs::is_symlink(input) || !fs::is_directory(input))
      throw PublishError(input.string() + " is not an addon folder");
    const fs::path folder = fs::absolute(input).lexically_normal();
    const std::string name = (folder.has_filename() ? folder : folder.parent_path()).filename().string();
    for (auto it = fs::recursive_directory_iterator(input); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_symlink())
        throw PublishError("refusing the link " + it->path().string() +
                           ": a build holds only plain files");
      if (!it->is_regular_file()) continue;
      const std::string relative = it->path().lexically_relative(input).generic_string();
      files[name + "/" + relative] = read_file(it->path());
    }
  }
  return files;
}

void write_build(const std::filesystem::path& source, const std::string& package,
                 std::string_view manifest_bytes, std::string_view signature,
                 const std::string& zip_name, std::string_view zipped) {
  const auto folder = source / package;
  std::filesystem::create_directories(folder);
  // A hand-made build may name an odd archive; such a name is not written anywhere.
  if (!zip_name.empty() && zip_name.find('/') == std::string::npos && zip_name[0] != '.')
    write_atomic(folder / zip_name, zipped);
  write_atomic(folder / "manifest.sig", signature);
  write_atomic(folder / "manifest.json", manifest_bytes);
}

}  // namespace trailvex::publish
