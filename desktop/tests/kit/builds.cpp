/*
 * Makes the packages tests install or check: signed builds put into a source folder, either
 * through the publish code (make_build) or with a manifest assembled by hand (write_app_build).
 * Both sign with test_key unless the caller passes another key. When an app build's single file is
 * not yet a Windows program, make_build wraps it with windows_program, so that its stamp can be
 * read back. sample_files supplies small contents to build from.
 */
#include "kit/builds.h"

#include "release_codec.h"

namespace trailvex::testing {

const publish::KeyPair& test_key() {
  // A function-local static is initialised once even when threads race, so all callers sign and
  // verify with the same pair.
  static const publish::KeyPair key = publish::make_key();
  return key;
}

std::vector<std::string> test_keys() { return {test_key().public_key}; }

publish::Published make_build(const std::filesystem::path& source, const std::string& package,
                              const Files& files, publish::BuildOptions options,
                              const publish::KeyPair& key) {
  options.package = package;
  if (options.published.empty()) options.published = "2026-10-18T01:36:42Z";
  // Fixed publication times lie in the past: their manifests must not expire under a test.
  if (options.expires.empty()) options.expires = "2100-01-01T00:00:00Z";
  // Test sources hold whatever a test needs: a build signed by any key, an older build
  // after a newer one.
  if (options.trusted.empty()) options.trusted = {key.public_key};
  options.allow_earlier = true;
  Files given = files;
  // Only a lone file that is not recognised as a Windows image is wrapped; a ready-made image
  // keeps the stamp it has, or its lack of one. The published default must be filled in before
  // this, since the stamp copies it.
  if (package == release::APP && given.size() == 1 &&
      image::inspect(given.begin()->second).kind != image::Kind::windows) {
    std::string& program = given.begin()->second;
    // The hash is taken of the bytes before wrapping, because the next statement replaces them.
    const std::string build = options.build.empty() ? sha256(program).substr(0, 8) : options.build;
    program = windows_program(program, image::Stamp{build, options.published});
  }
  return publish::publish_files(source, key, options, given);
}

void write_app_build(const std::filesystem::path& source, std::string_view program,
                     const std::string& build, const std::string& published,
                     const publish::KeyPair& key) {
  const std::string zipped = publish::zip_files({{APP_FILE, std::string(program)}});
  ordered_json manifest = {
      {"format", FORMAT},
      {"package", release::APP},
      {"build", build},
      {"published", published},
      {"expires", "2100-01-01T00:00:00Z"},
      {"zip", {{"name", "companion-" + build + ".zip"}, {"sha256", sha256(zipped)}}},
      {"addons", ordered_json::array()},
      {"files", {{APP_FILE, sha256(program)}}}};
  // The text is made once, and the same string is signed and written, because a signature holds
  // only for the exact bytes.
  const std::string text = publish::manifest_text(manifest);
  publish::write_build(source, release::APP, text, publish::sign(key, text) + "\n",
                       "companion-" + build + ".zip", zipped);
}

namespace {

void put(std::string& out, size_t at, std::uint64_t value, int size) {
  // Lowest byte first: 0x8664 with size 2 is stored as 64 86. It overwrites in place, so out must
  // already reach at + size.
  for (int i = 0; i < size; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string windows_program(std::string_view payload, const std::optional<image::Stamp>& stamp) {
  constexpr size_t PE = 0x40, OPTIONAL_SIZE = 240, ALIGN = 0x200;
  // Rounds up to a multiple of 512: 1 gives 512, 512 stays 512, and 0 stays 0.
  auto aligned = [](size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; };
  std::vector<std::pair<std::string, std::string>> sections = {{".text", std::string(payload)}};
  if (stamp) sections.push_back({std::string(image::STAMP_SECTION), image::stamp_text(*stamp)});
  std::string out(ALIGN, '\0');
  out[0] = 'M', out[1] = 'Z';
  put(out, 0x3C, PE, 4);
  out.replace(PE, 4, std::string("PE\0\0", 4));
  put(out, PE + 4, 0x8664, 2);
  put(out, PE + 6, sections.size(), 2);
  put(out, PE + 20, OPTIONAL_SIZE, 2);
  put(out, PE + 22, 0x22, 2);
  const size_t opt = PE + 24;
  put(out, opt, 0x20B, 2);
  put(out, opt + 60, ALIGN, 4);  // SizeOfHeaders
  put(out, opt + 68, 2, 2);      // the Windows subsystem
  put(out, opt + 108, 16, 4);    // data directories
  // The table starts at 64 + 24 + 240 = 328, so two entries of 40 bytes end at 408, within the 512
  // bytes of headers.
  size_t table = opt + OPTIONAL_SIZE, at = ALIGN;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& [name, bytes] = sections[i];
    const size_t s = table + i * 40;
    out.replace(s, name.size(), name);
    put(out, s + 8, bytes.size(), 4);
    put(out, s + 12, 0x1000 * (i + 1), 4);
    put(out, s + 16, aligned(bytes.size()), 4);
    put(out, s + 20, at, 4);
    std::string data = bytes;
    data.resize(aligned(bytes.size()), '\0');
    out += data;
    at += data.size();
  }
  return out;
}

Files sample_files(const std::string& package, const std::string& salt) {
  // A different salt changes the bytes and so the file hashes, which lets a test tell two builds
  // of one package apart.
  if (is_app_package(package)) return {{app_file(package), "app bytes " + salt}};
  const std::string folder = folders(package).front();
  return {{folder + "/" + folder + ".toc", "## Title: " + folder + "\n## " + salt + "\n"},
          {folder + "/core.lua", "local x = 1 -- " + salt + "\n"}};
}

}  // namespace trailvex::testing
