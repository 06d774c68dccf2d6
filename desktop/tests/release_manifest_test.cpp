// The manifest writer against its reader and against the bytes the publish tool signs.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "kit/builds.h"
#include "kit/temp_dir.h"
#include "release_manifest.h"

namespace trailvex {
namespace {

using testing::TempDir;

const std::string HASH_A(64, 'a');
const std::string HASH_B(64, 'b');

ordered_json parsed(const std::string& text) {
  auto json = parse_json(text);
  if (!json) throw std::runtime_error("not JSON: " + text);
  return *json;
}

// Every field the writer writes, compared one by one (the `json` a reader keeps aside).
void expect_same_fields(const Manifest& a, const Manifest& b) {
  EXPECT_EQ(a.package, b.package);
  EXPECT_EQ(a.build, b.build);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.channel, b.channel);
  EXPECT_EQ(a.edition, b.edition);
  EXPECT_EQ(a.published, b.published);
  EXPECT_EQ(a.expires, b.expires);
  EXPECT_EQ(a.zip, b.zip);
  EXPECT_EQ(a.addons, b.addons);
  EXPECT_EQ(a.files, b.files);
  EXPECT_EQ(a.notes, b.notes);
  EXPECT_EQ(a.history, b.history);
}

// What the publish tool signed comes back byte for byte from the typed manifest the app reads
// from it, for each kind of build the tool makes.
TEST(ManifestWriter, GivesBackThePublishedBytes) {
  struct Case {
    const char* name;
    std::string package;
    publish::BuildOptions options;
  };
  publish::BuildOptions full;
  full.version = "2.1";
  full.channel = "prerelease";
  full.edition = "velkarn";
  full.notes = ordered_json{"Faster routes", "Köln fixed \xF0\x9F\x97\xBA"};
  const std::vector<Case> cases = {
      {"an addon build", "tolvane-coach", {}},
      {"every optional field", "tolvane-coach", full},
      {"the app's build", release::APP, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second build carries the first in its history.
    publish::BuildOptions later = c.options;
    later.published = "2026-10-19T00:00:00Z";
    for (const auto& [salt, options] : {std::pair{"", c.options}, std::pair{"second", later}}) {
      auto build = testing::make_build(dir / "source", c.package,
                                       testing::sample_files(c.package, salt), options);
      const std::string bytes = testing::read_text(build.folder / "manifest.json");
      EXPECT_EQ(bytes, build.manifest_bytes);
      const Manifest read = verify_manifest(bytes, build.signature, testing::test_keys());
      EXPECT_EQ(manifest_text(read), bytes);
      EXPECT_EQ(manifest_json(read), build.manifest);
      EXPECT_EQ(read.history.is_array(), std::string(salt) == "second");
    }
  }
}

// Manifests as another tool may have written them: the keys, their order and the keys this
// app does not read all stay, and a change touches only its own key.
TEST(ManifestWriter, KeepsTheFormItWasReadIn) {
  const std::string files =
      R"("files": {"Trailvex/b.lua": ")" + HASH_B + R"(", "Trailvex/a.lua": ")" + HASH_A + R"("})";
  struct Case {
    const char* name;
    std::string in;
    std::function<void(Manifest&)> change;
    std::string out;  // empty: the same as `in`
  };
  const std::string zip = R"("zip": {"sha256": ")" + HASH_A + R"(", "name": "x.zip", "size": 3})";
  const std::string odd =
      R"({"build": "b1", "format": 1, "package": "tolvane-coach", "mirror": "eu", )" + zip +
      R"(, "addons": ["Trailvex"], "history": null, )" + files + "}";
  const std::vector<Case> cases = {
      {"unchanged", odd, nullptr, ""},
      {"a new expiry goes last when there was none", odd,
       [](Manifest& m) { m.expires = "2027-01-01T00:00:00Z"; },
       odd.substr(0, odd.size() - 1) + R"(, "expires": "2027-01-01T00:00:00Z"})"},
      {"a changed build stays in its place", odd, [](Manifest& m) { m.build = "b2"; },
       R"({"build": "b2")" + odd.substr(std::string(R"({"build": "b1")").size())},
      {"a dropped version takes its key",
       R"({"format": 1, "version": "1.0", "package": "tolvane-coach", "build": "b1", )" + zip +
           R"(, "addons": ["Trailvex"], )" + files + "}",
       [](Manifest& m) { m.version.reset(); },
       R"({"format": 1, "package": "tolvane-coach", "build": "b1", )" + zip +
           R"(, "addons": ["Trailvex"], )" + files + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json in = parsed(c.in);
    Manifest manifest = read_manifest(in);
    if (c.change) c.change(manifest);
    const ordered_json written = manifest_json(manifest);
    EXPECT_EQ(json_line(written), json_line(parsed(c.out.empty() ? c.in : c.out)));
    expect_same_fields(read_manifest(written), manifest);
  }
}

// A manifest made from fields alone comes out in the one order a new manifest has, and reads
// back as it was made.
TEST(ManifestWriter, WritesANewManifestInItsOrder) {
  Manifest manifest;
  manifest.package = "tolvane-coach";
  manifest.build = "0a1b2c3d";
  manifest.version = "2.1";
  manifest.published = "2026-10-18T01:36:42Z";
  manifest.expires = "2026-11-17T01:36:42Z";
  manifest.channel = "prerelease";
  manifest.edition = "velkarn";
  manifest.notes = ordered_json{"Faster routes"};
  manifest.history = ordered_json::array({{{"version", "2.0"}}});
  manifest.zip = {"tolvane-coach-0a1b2c3d.zip", HASH_A};
  manifest.addons = {"Trailvex", "Trailvex_Mail"};
  manifest.files = {{"Trailvex_Mail/m.lua", HASH_B}, {"Trailvex/t.lua", HASH_A}};
  const ordered_json written = manifest_json(manifest);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "package", "build", "version", "published",
                                            "expires", "channel", "edition", "notes", "history",
                                            "zip", "addons", "files"}));
  EXPECT_EQ(written["format"], FORMAT);
  expect_same_fields(read_manifest(written), manifest);
  EXPECT_EQ(manifest_text(manifest), json_indented(written) + "\n");

  Manifest bare = manifest;
  bare.version.reset();
  bare.channel.reset();
  bare.edition.reset();
  bare.notes = nullptr;
  bare.history = nullptr;
  keys.clear();
  const ordered_json bare_written = manifest_json(bare);
  for (const auto& [key, value] : bare_written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "package", "build", "published", "expires",
                                            "zip", "addons", "files"}));
}

}  // namespace
}  // namespace trailvex
