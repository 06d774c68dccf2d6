// Signed builds end to end from a real folder source and a loopback server: good builds made
// by the publish tool's code, and a table of hostile builds, one per refusal message.
#include <gtest/gtest.h>

#include <functional>

#include "kit/builds.h"
#include "kit/checks.h"
#include "kit/http_server.h"
#include "kit/temp_dir.h"
#include "publish.h"
#include "release.h"
#include "release_codec.h"
#include "release_testing.h"

namespace trailvex {
namespace {

using testing::TempDir;

// The tests below spell this name out in server paths such as "/tolvane-coach/manifest.json", so
// the two must change together.
const std::string ADDON = "tolvane-coach";

// The message of the Error a call throws.
const auto message_of = testing::message_of<Error>;

// A build assembled by hand: the manifest is edited freely, then signed with the test key.
struct Draft {
  std::string package;  // the manifest's package
  std::string folder;   // the package folder it is served from
  // Keeps its keys in insertion order, which matters because the signature covers the written text
  // and not the parsed values.
  ordered_json manifest;
  std::string zipped;
  bool fix_zip_hash = true;  // set zip.sha256 from the archive before signing
  std::string text;          // manifest bytes; empty: written from `manifest`
  std::string signature;     // empty: signed with the test key
  // The keys handed to release::load as trusted. A row can empty or replace them to make
  // verification fail while the signature itself stays good.
  std::vector<std::string> keys = testing::test_keys();
};

// Builds a manifest that agrees with the given files. zip.sha256 stays empty here because no
// archive exists yet; load_message fills it in just before signing.
ordered_json manifest_for(const std::string& package, const Files& files) {
  ordered_json manifest;
  manifest["format"] = 1;
  manifest["package"] = package;
  manifest["build"] = "0a1b2c3d";
  manifest["published"] = "2026-10-18T01:36:42Z";
  manifest["zip"] = {{"name", package + "-0a1b2c3d.zip"}, {"sha256", ""}};
  manifest["addons"] = ordered_json::array();
  // An app package lists no addon folder. Any other package lists just the first folder it owns,
  // so files handed to a draft have to sit under that one.
  if (!is_app_package(package)) manifest["addons"].push_back(folders(package).front());
  manifest["files"] = ordered_json::object();
  // The hash is taken over the plain file bytes, not over their packed form in the archive.
  for (const auto& [path, bytes] : files) manifest["files"][path] = sha256(bytes);
  return manifest;
}

// Gives a build whose manifest, archive and folder agree with each other. A test then spoils one
// thing, so the refusal it sees comes from that edit.
Draft draft(const std::string& package, const Files& files) {
  Draft d;
  d.package = d.folder = package;
  d.manifest = manifest_for(package, files);
  d.zipped = publish::zip_files(files);
  return d;
}

// Writes the draft into `source` and loads it the way the app does.
std::string load_message(const fs::path& source, Draft d, const std::string& asked) {
  // The order of the next steps is fixed: the archive hash goes into the manifest, the manifest
  // becomes text, and the text is signed. The type checks are there for malformed rows: indexing a
  // missing `zip` would put the key back, and indexing a `zip` that is a text would throw here
  // instead of in the loader.
  if (d.fix_zip_hash && d.manifest.is_object() && d.manifest.contains("zip") &&
      d.manifest["zip"].is_object())
    d.manifest["zip"]["sha256"] = sha256(d.zipped);
  // Text set by an edit wins, and later changes to d.manifest no longer reach the served bytes.
  // Empty means "not set", which is why the row for an empty manifest uses a single space.
  if (d.text.empty()) d.text = publish::manifest_text(d.manifest);
  // A signature set by an edit is served exactly as given. Otherwise the final text is signed, so
  // even text that is not JSON carries a valid signature and gets as far as the manifest reader.
  if (d.signature.empty()) d.signature = publish::sign(testing::test_key(), d.text) + "\n";
  std::string zip_name = "archive.zip";
  // Malformed manifests may have no usable archive name. The stand-by name lets the build still be
  // written, so that the refusal comes from the loader.
  if (d.manifest.is_object() && d.manifest.contains("zip") && d.manifest["zip"].is_object() &&
      d.manifest["zip"].contains("name") && d.manifest["zip"]["name"].is_string())
    zip_name = d.manifest["zip"]["name"].get<std::string>();
  publish::write_build(source, d.folder, d.text, d.signature, zip_name, d.zipped);
  // Returns "(no error)" when the load succeeds. The draft was passed by value, so the hash, text
  // and signature filled in above do not show up in the caller's copy.
  return message_of([&] { release::load(source.string(), asked, d.keys); });
}

// Rows below count on these three files: dropping one or two of them gives the "missing 1 file"
// and "missing 2 files" messages, and the encrypted archive is refused by the name of the .toc.
const Files ADDON_FILES = {{"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
                           {"Trailvex/core.lua", "local core = {}\n"},
                           {"Trailvex/data/routes.lua", "return {}\n"}};

// One refused build: `package` is what the app asks for, `edit` spoils a matching draft, and
// `message` is compared in full, so any change of wording in the loader has to be made here too.
struct Hostile {
  const char* what;
  std::string package;
  std::function<void(Draft&)> edit;
  std::string message;
  std::string made = "";  // the manifest's package when it differs from the one asked for
};

// Where a build could be refused for several reasons, the row also pins which check speaks first.
// An edit should therefore leave everything but its own fault consistent.
std::vector<Hostile> hostile_builds() {
  // The folder list as the refusal prints it, in the same order. It has to follow any change to
  // the folders this package manages.
  const std::string owned =
      "Trailvex, Trailvex_HordeGuides, Trailvex_Mail, Trailvex_Guild, TolvaneCoachNext, "
      "TolvaneCoachVK, TolvaneCoachMail, Trailvex_BankMail";
  // Adds a file to the manifest and to the archive alike, with a matching hash, so that its path
  // is the only fault. Added to the archive alone, it would be refused as unlisted instead.
  auto with_file = [](std::string path) {
    // The path is captured by copy because the edit runs long after hostile_builds has returned.
    return [path](Draft& d) {
      Files files = ADDON_FILES;
      files[path] = "x";
      d.manifest["files"][path] = sha256("x");
      d.zipped = publish::zip_files(files);
    };
  };
  return {
      {"no trusted key", ADDON, [](Draft& d) { d.keys.clear(); },
       "this copy of the app trusts no signing key yet"},
      {"signature broken over two lines", ADDON,
       [](Draft& d) {
         // Setting d.text below freezes the manifest bytes, so the archive hash has to go in
         // first. The later update in load_message changes d.manifest only and would not reach
         // this text.
         d.manifest["zip"]["sha256"] = sha256(d.zipped);
         d.text = publish::manifest_text(d.manifest);
         std::string signature = publish::sign(testing::test_key(), d.text);
         // A 64-byte signature is 88 base64 characters, so this cuts it in half. A line break at
         // the end is tolerated, as a later test shows, but one in the middle is not.
         d.signature = signature.substr(0, 44) + "\n" + signature.substr(44) + "\n";
       },
       "the build's signature is not readable"},
      {"signature with a foreign character", ADDON,
       [](Draft& d) { d.signature = std::string(86, 'A') + "!="; },
       "the build's signature is not readable"},
      {"signature with text after the padding", ADDON,
       [](Draft& d) { d.signature = std::string(86, 'A') + "==AAAA"; },
       "the build's signature is not readable"},
      {"manifest changed after signing", ADDON,
       [](Draft& d) {
         // As above, the hash must be in the manifest before the text is made and signed.
         d.manifest["zip"]["sha256"] = sha256(d.zipped);
         d.text = publish::manifest_text(d.manifest);
         d.signature = publish::sign(testing::test_key(), d.text);
         // One trailing space leaves the JSON equal in meaning but changes its bytes, and the
         // signature is over the bytes. It must be added after signing.
         d.text += " ";
       },
       "the build is not signed by Trailvex; it was not installed"},
      {"signed by another key", ADDON, [](Draft& d) { d.keys = {publish::make_key().public_key}; },
       "the build is not signed by Trailvex; it was not installed"},
      {"signature of the wrong length", ADDON,
       [](Draft& d) { d.signature = std::string(82, 'A') + "=="; },  // 62 bytes
       "the build is not signed by Trailvex; it was not installed"},
      {"format 2", ADDON, [](Draft& d) { d.manifest["format"] = 2; },
       "the build uses format 2; update the companion app"},
      {"no format", ADDON, [](Draft& d) { d.manifest.erase("format"); },
       "the build uses format (none); update the companion app"},
      {"another package", "companion", [](Draft& d) { d.folder = "companion"; },
       "the source offered tolvane-coach where companion was expected", ADDON},
      {"archive name with a slash", ADDON,
       [](Draft& d) { d.manifest["zip"]["name"] = "../other/x.zip"; },
       "the build names an odd zip: ../other/x.zip"},
      {"archive name with a leading dot", ADDON,
       [](Draft& d) { d.manifest["zip"]["name"] = ".x.zip"; },
       "the build names an odd zip: .x.zip"},
      {"a folder the package does not own", ADDON,
       [](Draft& d) {
         // A brace list of plain strings becomes a JSON list. The refusal prints the whole list,
         // including the folder that is owned.
         d.manifest["addons"] = {"Trailvex", "Other"};
       },
       "the build names folders its package does not own: ['Trailvex', 'Other']"},
      {"app build with an addon folder", "companion",
       [](Draft& d) { d.manifest["addons"] = {"Trailvex"}; },
       "the build names folders its package does not own: ['Trailvex']"},
      {"app build with another file", "companion",
       [](Draft& d) {
         // A brace list of a name and value pair becomes a JSON object, so this replaces the whole
         // listing. The archive is rebuilt to match, leaving the file's name as the only fault.
         d.manifest["files"] = {{"Other.exe", sha256("x")}};
         d.zipped = publish::zip_files({{"Other.exe", "x"}});
       },
       "refusing Other.exe: an app build holds only Trailvex.exe"},
      {"file at the top", ADDON, with_file("Trailvex.lua"),
       "refusing a file outside the addon folders: Trailvex.lua"},
      {"a .. part", ADDON, with_file("Trailvex/../../x.lua"),
       "refusing a file outside the addon folders: Trailvex/../../x.lua"},
      {"a backslash", ADDON, with_file("Trailvex\\x.lua"),
       "refusing a file outside the addon folders: Trailvex\\x.lua"},
      {"a colon", ADDON, with_file("Trailvex/c:x.lua"),
       "refusing a file outside the addon folders: Trailvex/c:x.lua"},
      {"an absolute path", ADDON, with_file("/Trailvex/x.lua"),
       "refusing a file outside the addon folders: /Trailvex/x.lua"},
      {"a folder of another package", ADDON, with_file("Other/x.lua"),
       "refusing to write Other: tolvane-coach only manages " + owned},
      {"a collector secret", ADDON, with_file("Trailvex/SeCrEt.LUA"),
       "refusing Trailvex/SeCrEt.LUA: a collector secret is never shipped"},
      {"archive changed", ADDON,
       [](Draft& d) {
         // The hash is taken from the intact archive and the flag is then cleared. Otherwise
         // load_message would hash the changed bytes and the mismatch would vanish.
         d.manifest["zip"]["sha256"] = sha256(d.zipped);
         d.fix_zip_hash = false;
         // Flips a single bit in the middle and keeps the length, so only the hash can tell the
         // two archives apart.
         d.zipped[d.zipped.size() / 2] ^= 1;
       },
       "the download does not match the signed build (damaged or replaced)"},
      {"an unlisted entry", ADDON,
       [](Draft& d) {
         // The archive gets four files while the manifest still lists three. load_message hashes
         // this larger archive, so the hash check passes and the entry check is reached.
         Files files = ADDON_FILES;
         files["Trailvex/extra.lua"] = "extra";
         d.zipped = publish::zip_files(files);
       },
       "the zip holds a file the signed build does not list: Trailvex/extra.lua"},
      {"unpacked total over the limit", ADDON,
       [](Draft& d) {
         // 40,000,001 bytes declared; the last entry's hash is wrong, so reaching its bytes
         // would give another message: the size is refused before it is decompressed.
         const std::string big(20'000'000, '\0');
         // One byte more than the second file in UnpackedTotalOfExactlyTheLimitIsAccepted;
         // together the two tests pin the limit from both sides.
         const std::string rest(20'000'001, '\0');
         d.manifest["files"] = {{"Trailvex/a.bin", sha256(big)}, {"Trailvex/b.bin", sha256("no")}};
         d.zipped = publish::zip_files({{"Trailvex/a.bin", big}, {"Trailvex/b.bin", rest}});
       },
       "the build unpacks to more than it should"},
      {"file hash differs", ADDON,
       [](Draft& d) { d.manifest["files"]["Trailvex/core.lua"] = sha256("something else"); },
       "Trailvex/core.lua does not match the signed build"},
      {"two listed files absent", ADDON,
       [](Draft& d) {
         // One of the three listed files is packed, so two are missing and the message uses the
         // plural.
         d.zipped =
             publish::zip_files({{"Trailvex/core.lua", ADDON_FILES.at("Trailvex/core.lua")}});
       },
       "the zip is missing 2 files of the signed build"},
      {"one listed file absent", ADDON,
       [](Draft& d) {
         // Two of the three listed files are packed, which gives the singular wording.
         Files two = ADDON_FILES;
         two.erase("Trailvex/data/routes.lua");
         d.zipped = publish::zip_files(two);
       },
       "the zip is missing 1 file of the signed build"},
  };
}

// Every row gets its own folder, so a build written by one row cannot be found by the next. EXPECT
// lets the remaining rows run after a failure, and `what` names the row that failed.
TEST(HostileBuildTest, EachIsRefusedWithItsMessage) {
  for (const auto& row : hostile_builds()) {
    TempDir dir;
    // Only the "another package" row sets `made`: it drafts tolvane-coach, and its edit serves
    // that build from the companion folder, where the loader looks for companion.
    const std::string made = row.made.empty() ? row.package : row.made;
    // An app build may hold only Trailvex.exe, so app rows start from that file and the others
    // from the addon files.
    Draft d = draft(made, is_app_package(made) ? Files{{"Trailvex.exe", "app"}} : ADDON_FILES);
    row.edit(d);
    EXPECT_EQ(load_message(dir.path(), d, row.package), row.message) << row.what;
  }
}

// Like Hostile but without a package, since the loop asks for the addon in every row.
struct Malformed {
  const char* what;
  std::function<void(Draft&)> edit;
  std::string message;
};

// These manifests are signed after the edit, so they pass the signature check and are refused on
// their contents. A valid signature does not excuse a wrong shape.
TEST(HostileBuildTest, MalformedSignedManifestsAreRefusedClearly) {
  const Malformed rows[] = {
      {"not JSON", [](Draft& d) { d.text = "{not json"; },
       "the build's manifest is malformed: it is not a JSON object"},
      {"a list", [](Draft& d) { d.text = "[1, 2]"; },
       "the build's manifest is malformed: it is not a JSON object"},
      {"empty", [](Draft& d) { d.text = " "; },
       "the build's manifest is malformed: it is not a JSON object"},
      {"no package", [](Draft& d) { d.manifest.erase("package"); },
       "the build's manifest is malformed: `package` is missing or not a text"},
      {"package a number", [](Draft& d) { d.manifest["package"] = 7; },
       "the build's manifest is malformed: `package` is missing or not a text"},
      {"no build", [](Draft& d) { d.manifest.erase("build"); },
       "the build's manifest is malformed: `build` is missing or not a text"},
      {"no zip", [](Draft& d) { d.manifest.erase("zip"); },
       "the build's manifest is malformed: `zip` is missing or not an object"},
      {"zip a text", [](Draft& d) { d.manifest["zip"] = "x.zip"; },
       "the build's manifest is malformed: `zip` is missing or not an object"},
      {"zip without a name", [](Draft& d) { d.manifest["zip"].erase("name"); },
       "the build's manifest is malformed: `name` is missing or not a text"},
      {"zip hash not hex",
       [](Draft& d) {
         // Without clearing the flag, load_message would overwrite the bad value with the real
         // hash. The 64 letters have the right length, so the refusal is about characters that are
         // not hex digits.
         d.fix_zip_hash = false;
         d.manifest["zip"]["sha256"] = std::string(64, 'G');
       },
       "the build's manifest is malformed: `zip.sha256` is not a SHA-256"},
      {"addons an object", [](Draft& d) { d.manifest["addons"] = ordered_json::object(); },
       "the build's manifest is malformed: `addons` is missing or not a list"},
      {"addons with a number", [](Draft& d) { d.manifest["addons"] = {1}; },
       "the build's manifest is malformed: `addons` holds something other than a text"},
      {"files a list", [](Draft& d) { d.manifest["files"] = ordered_json::array(); },
       "the build's manifest is malformed: `files` is missing or not an object"},
      {"file hash a number", [](Draft& d) { d.manifest["files"]["Trailvex/core.lua"] = 5; },
       "the build's manifest is malformed: the hash of Trailvex/core.lua is not a SHA-256"},
      {"version a number", [](Draft& d) { d.manifest["version"] = 2; },
       "the build's manifest is malformed: `version` is not a text"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    Draft d = draft(ADDON, ADDON_FILES);
    row.edit(d);
    EXPECT_EQ(load_message(dir.path(), d, ADDON), row.message) << row.what;
  }
  TempDir dir;
  // `published` is tried on an app build, apart from the table, because the loop above drafts
  // addon builds only.
  Draft app = draft("companion", {{"Trailvex.exe", "app"}});
  app.manifest.erase("published");
  EXPECT_EQ(load_message(dir.path(), app, "companion"),
            "the build's manifest is malformed: `published` is missing or not a text");
}

// load_message hashes the archive after the edit, so the hash in the signed manifest matches the
// spoilt bytes. The refusal therefore comes from reading the archive and not from the hash check.
TEST(HostileBuildTest, DamagedOrUnreadableArchivesAreRefused) {
  struct Row {
    const char* what;
    std::function<void(Draft&)> edit;
    // Only the start of the message is compared, so what follows the prefix may differ from case
    // to case.
    std::string starts;
  } rows[] = {
      {"not a zip", [](Draft& d) { d.zipped = "this is not an archive at all"; },
       "the build's archive cannot be read: "},
      {"cut short", [](Draft& d) { d.zipped.resize(d.zipped.size() - 30); },
       "the build's archive cannot be read: "},
      {"damaged data",
       [](Draft& d) {
         // Flip a byte inside the first entry's compressed data (after its local header).
         d.zipped[40] ^= 0x55;
       },
       "the build's archive cannot be read: "},
      {"encrypted entry",
       [](Draft& d) {
         // zip_entries takes a password for each entry, which zip_files has no argument for. All
         // entries are encrypted here, and the refusal names the .toc.
         std::vector<publish::ZipEntry> entries;
         for (const auto& [path, bytes] : ADDON_FILES)
           entries.push_back({path, bytes, false, "pw"});
         d.zipped = publish::zip_entries(entries);
       },
       "the build's archive cannot be read: Trailvex/Trailvex.toc is encrypted"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    Draft d = draft(ADDON, ADDON_FILES);
    row.edit(d);
    const std::string message = load_message(dir.path(), d, ADDON);
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(message.rfind(row.starts, 0), 0u) << row.what << ": " << message;
  }
}

// Loads one build twice, from the folder and through a server over the same folder, and expects
// the same manifest and files from both.
TEST(SignedBuildTest, PublishedBuildLoadsFromFolderAndServer) {
  TempDir dir;
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  auto [manifest, files] = release::load(dir.path().string(), ADDON, testing::test_keys());
  EXPECT_EQ(manifest.json, build.manifest);
  EXPECT_TRUE(files == ADDON_FILES);
  EXPECT_EQ(manifest.addons, std::vector<std::string>({"Trailvex"}));

  testing::HttpServer server(dir.path());
  auto [served, served_files] =
      release::load(server.url(), ADDON, testing::test_keys(), std::string("t"));
  EXPECT_EQ(served.json, build.manifest);
  EXPECT_TRUE(served_files == ADDON_FILES);
  // The token must go along with every request, the archive's included, and not just the first.
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("Authorization"), "Bearer t");
  // Three requests are the manifest, its signature and the archive; a higher count would mean
  // something was fetched twice.
  EXPECT_EQ(server.requests().size(), 3u);
}

// What a failed fetch of a build means is its kind, set where it is thrown: callers decide
// "no build published yet" from it, never from the message's words.
TEST(SignedBuildTest, FailuresCarryTheirKind) {
  using Kind = Error::Kind;
  // Gives no value when nothing is thrown, so a call that wrongly succeeds fails the comparison
  // with a kind. Exceptions other than Error pass through and fail the test.
  const auto kind_of = [](const std::function<void()>& action) -> std::optional<Kind> {
    try {
      action();
    } catch (const Error& error) {
      return error.kind();
    }
    return std::nullopt;
  };
  TempDir dir;
  const std::string folder = dir.path().string();
  // Nothing published, at a folder source and behind a server.
  EXPECT_EQ(kind_of([&] { release::latest(folder, ADDON, testing::test_keys()); }),
            Kind::not_published);
  // Serves the folder live: the build made below and the removal of its signature are both seen
  // through this same server.
  testing::HttpServer server(dir.path());
  EXPECT_EQ(kind_of([&] { release::latest(server.url(), ADDON, testing::test_keys()); }),
            Kind::not_published);
  // A manifest without its signature.
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  // The manifest stays in place, so this must be told apart from the case where nothing is
  // published.
  fs::remove(dir / ADDON / "manifest.sig");
  EXPECT_EQ(kind_of([&] { release::latest(folder, ADDON, testing::test_keys()); }),
            Kind::no_signature);
  EXPECT_EQ(kind_of([&] { release::latest(server.url(), ADDON, testing::test_keys()); }),
            Kind::no_signature);
  // A missing archive is a fault of the build, even where the source's own path holds the
  // words a missing manifest is told with.
  TempDir odd;
  const fs::path source = odd / "manifest.json is missing";
  testing::make_build(source, ADDON, ADDON_FILES);
  // The archive's name comes from the build made in `dir`. This relies on the same files giving
  // the same archive name in both folders; otherwise nothing would be removed and the load would
  // succeed.
  fs::remove(source / ADDON / build.manifest["zip"]["name"].get<std::string>());
  EXPECT_EQ(kind_of([&] { release::load(source.string(), ADDON, testing::test_keys()); }),
            Kind::missing);
  // A sign-in that has expired, and one that is needed.
  testing::Reply expired;
  // Both sign-in cases answer 401. They differ in the error word of the body and in whether the
  // app sent a token.
  expired.status = 401;
  expired.content_type = "application/json";
  expired.body = R"({"error": "token_expired"})";
  testing::HttpServer guarded(dir.path());
  // A reply set for a path takes the place of the file in the folder.
  guarded.on("/tolvane-coach/manifest.json", expired);
  EXPECT_EQ(kind_of([&] { release::latest(guarded.url(), ADDON, testing::test_keys(), "t"); }),
            Kind::sign_in_expired);
  testing::Reply needed = expired;
  needed.body = R"({"error": "signin_required"})";
  testing::HttpServer members(dir.path());
  members.on("/tolvane-coach/manifest.json", needed);
  EXPECT_EQ(kind_of([&] { release::latest(members.url(), ADDON, testing::test_keys()); }),
            Kind::sign_in_needed);
  // Any other refusal is a plain failure.
  EXPECT_EQ(kind_of([&] { release::latest(source.string(), ADDON, std::vector<std::string>{}); }),
            Kind::general);
}

// Asking for the latest build must not download the archive: exactly the manifest and then its
// signature are requested.
TEST(SignedBuildTest, LatestFetchesOnlyTheTwoSmallFiles) {
  TempDir dir;
  testing::make_build(dir.path(), ADDON, ADDON_FILES);
  testing::HttpServer server(dir.path());
  release::latest(server.url(), ADDON, testing::test_keys());
  const auto seen = server.requests();
  // ASSERT stops the test here, since the next lines index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/tolvane-coach/manifest.json");
  EXPECT_EQ(seen[1].path, "/tolvane-coach/manifest.sig");
  // An unknown package is refused before anything is sent, which is why the count further down is
  // still two.
  EXPECT_EQ(
      message_of([&] { release::latest(server.url(), "no-such-package", testing::test_keys()); }),
      "this app does not know the package 'no-such-package'; update the companion app");
  EXPECT_EQ(server.requests().size(), 2u);
}

// A publish between the app's two requests gives a manifest and a signature of different
// builds: the pair is fetched once more before the player is told.
TEST(SignedBuildTest, AMismatchedPairIsFetchedOnceMoreAsAPair) {
  TempDir dir;
  // Both builds go to the same folder, so the second replaces the first there and only the
  // returned signature of the first is kept for use below.
  const auto old_build = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "1"));
  const auto new_build = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "2"));
  testing::HttpServer server(dir.path());
  testing::Reply stale;
  stale.status = 200;
  stale.body = old_build.signature + "\n";
  // The old signature is served once, after which the folder's own file answers again. The first
  // pair is then manifest 2 with signature 1, which fails, and the second pair is manifest 2 with
  // signature 2, which verifies.
  stale.times = 1;
  server.on("/tolvane-coach/manifest.sig", stale);
  EXPECT_EQ(release::latest(server.url(), ADDON, testing::test_keys()).json, new_build.manifest);
  std::vector<std::string> paths;
  for (const auto& seen : server.requests()) paths.push_back(seen.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/tolvane-coach/manifest.json", "/tolvane-coach/manifest.sig",
                       "/tolvane-coach/manifest.json", "/tolvane-coach/manifest.sig"}));

  // A pair that stays mismatched is refused after the second fetch, not before, not later.
  server.clear_requests();
  // Two stale replies cover both attempts, so the call ends after two pairs, four requests in all.
  stale.times = 2;
  server.on("/tolvane-coach/manifest.sig", stale);
  EXPECT_EQ(message_of([&] { release::latest(server.url(), ADDON, testing::test_keys()); }),
            "the build is not signed by Trailvex; it was not installed");
  EXPECT_EQ(server.requests().size(), 4u);
  // An unreadable signature or an empty key list is no race: one fetch of each.
  server.clear_requests();
  testing::Reply unreadable;
  unreadable.status = 200;
  unreadable.body = "not base64!";
  // Served only once on purpose: a second fetch would get the good signature and succeed, so the
  // expected refusal also proves there was no retry.
  unreadable.times = 1;
  server.on("/tolvane-coach/manifest.sig", unreadable);
  EXPECT_EQ(message_of([&] { release::latest(server.url(), ADDON, testing::test_keys()); }),
            "the build's signature is not readable");
  EXPECT_EQ(message_of([&] { release::latest(server.url(), ADDON, std::vector<std::string>{}); }),
            "this copy of the app trusts no signing key yet");
  // Two calls of two requests each. The second call gets the folder's real signature, leaving the
  // empty key list as its only fault.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(SignedBuildTest, NothingPublishedSaysManifestIsMissing) {
  TempDir dir;
  testing::HttpServer server(dir.path());
  // A folder and a server must tell the same story, though one finds no file and the other gets a
  // failed reply.
  for (const auto& source : {server.url(), dir.path().string()}) {
    const std::string message =
        message_of([&] { release::latest(source, ADDON, testing::test_keys()); });
    EXPECT_NE(message.find("the build's list of files is missing"), std::string::npos) << message;
    // The file's own name is for the log.
    try {
      // If this call did not throw, the checks in the handler would be skipped silently; the
      // message check above is what catches that case.
      release::latest(source, ADDON, testing::test_keys());
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::not_published);
      EXPECT_NE(e.detail().find(ADDON + "/manifest.json"), std::string::npos) << e.detail();
    }
  }
}

TEST(SignedBuildTest, SignatureWithFinalLineBreakVerifiesAndNonAsciiDoesNot) {
  TempDir dir;
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  // White space after the signature is accepted, here a Windows line break and two spaces, as an
  // editor or a copy might leave it.
  EXPECT_NO_THROW(verify_manifest(build.manifest_bytes, build.signature + "\r\n  ",
                                  testing::test_keys(), ADDON));
  // The two extra bytes are one non-ASCII character in UTF-8. They make the signature unreadable,
  // which is a different refusal from a signature that does not match.
  testing::write_text(build.folder / "manifest.sig", build.signature + "\xC3\xA9");
  EXPECT_EQ(message_of([&] { release::latest(dir.path().string(), ADDON, testing::test_keys()); }),
            "the build's signature is not readable");
}

// Moves `package` to the front and keeps every key and value. The text differs, so the signature
// fails: code that passes a manifest on must keep its bytes and not write it anew from parsed
// JSON.
TEST(SignedBuildTest, ReorderedKeysAreNotTheSignedManifest) {
  TempDir dir;
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  ordered_json reordered = ordered_json::object();
  reordered["package"] = build.manifest["package"];
  for (const auto& [key, value] : build.manifest.items())
    if (key != "package") reordered[key] = value;
  EXPECT_EQ(message_of([&] {
              verify_manifest(publish::manifest_text(reordered), build.signature,
                              testing::test_keys());
            }),
            "the build is not signed by Trailvex; it was not installed");
}

TEST(SignedBuildTest, AnyTrustedKeyInTheListVerifies) {
  TempDir dir;
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  // The first key cannot be decoded and the second is valid but did not sign this build. Neither
  // may end the search before the third key is tried.
  const std::vector<std::string> keys = {"not base64!", publish::make_key().public_key,
                                         testing::test_key().public_key};
  EXPECT_NO_THROW(verify_manifest(build.manifest_bytes, build.signature, keys));
}

// Holds whether or not the app has built-in keys, since a build signed with the test key is
// refused either way. It fails if the test key ever gets into TRUSTED_KEYS.
TEST(SignedBuildTest, BuiltInKeysAreUsedWhenNoneAreGiven) {
  TempDir dir;
  const auto build = testing::make_build(dir.path(), ADDON, ADDON_FILES);
  if (TRUSTED_KEYS.empty()) {
    EXPECT_EQ(message_of([&] { verify_manifest(build.manifest_bytes, build.signature); }),
              "this copy of the app trusts no signing key yet");
  } else {
    EXPECT_EQ(message_of([&] { verify_manifest(build.manifest_bytes, build.signature); }),
              "the build is not signed by Trailvex; it was not installed");
  }
}

TEST(SignedBuildTest, AppBuildAndDirectoryEntries) {
  TempDir dir;
  const auto app = testing::make_build(dir.path(), "companion", {{"Trailvex.exe", "MZ app"}});
  auto [manifest, files] = release::load(dir.path().string(), "companion", testing::test_keys());
  EXPECT_EQ(files.at("Trailvex.exe"), "MZ app");
  EXPECT_TRUE(manifest.addons.empty());

  Draft d = draft(ADDON, ADDON_FILES);
  // Folder entries end in a slash, have no bytes and are not in the manifest's list. They must be
  // passed over and not refused as unlisted files.
  std::vector<publish::ZipEntry> entries = {{"Trailvex/", "", false, ""},
                                            {"Trailvex/data/", "", false, ""}};
  for (const auto& [path, bytes] : ADDON_FILES) entries.push_back({path, bytes, true, ""});
  // Replacing the archive here is enough, because load_message takes the hash from it afterwards.
  d.zipped = publish::zip_entries(entries);
  TempDir other;
  EXPECT_EQ(load_message(other.path(), d, ADDON), "(no error)");
}

TEST(SignedBuildTest, UnpackedTotalOfExactlyTheLimitIsAccepted) {
  const std::string big(20'000'000, '\0');
  const std::string rest(20'000'000, '\1');
  const Files files = {{"Trailvex/a.bin", big}, {"Trailvex/b.bin", rest}};
  Draft d = draft(ADDON, files);
  // unpack is called directly, without load_message, so the archive hash has to be set by hand. No
  // signature or key is involved.
  d.manifest["zip"]["sha256"] = sha256(d.zipped);
  const Files got = unpack(read_manifest(d.manifest), d.zipped);
  EXPECT_EQ(got.at("Trailvex/a.bin").size() + got.at("Trailvex/b.bin").size(), 40'000'000u);
}

// Empty and "." parts are dropped, so the result is the plain path. A refusal quotes the path as
// it was given, not as it was tidied.
TEST(SafePathTest, NormalisesAndRefuses) {
  EXPECT_EQ(safe_path("Trailvex//./core.lua", ADDON), "Trailvex/core.lua");
  EXPECT_EQ(safe_path("./Trailvex/data/x.lua", ADDON), "Trailvex/data/x.lua");
  EXPECT_EQ(safe_path("Trailvex.exe", "companion"), "Trailvex.exe");
  // The explicit length of 12 keeps the zero byte in the string: nine characters for "Trailvex/",
  // then a, the zero byte and b. Without it the path would end at a and be accepted.
  EXPECT_EQ(message_of([] {
              safe_path(std::string("Trailvex/a\0b", 12), ADDON);
            }).rfind("refusing a file outside the addon folders: ", 0),
            0u);
  // With the "." dropped only the folder's name would be left, and a folder alone is not a file to
  // write.
  EXPECT_EQ(message_of([] { safe_path("Trailvex/.", ADDON); }),
            "refusing a file outside the addon folders: Trailvex/.");
}

TEST(PublishTest, KeepsHistoryAndRefusesWhatTheAppRefuses) {
  TempDir dir;
  publish::BuildOptions first;
  first.version = "1.0";
  first.notes = ordered_json::array({"first"});
  testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "1"), first);
  publish::BuildOptions second;
  second.version = "1.1";
  // The history checks below look at the first build, so this later date must not appear as its
  // date.
  second.published = "2026-11-01T00:00:00Z";
  const auto build =
      testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "2"), second);
  ASSERT_TRUE(build.manifest.contains("history"));
  EXPECT_EQ(build.manifest["history"][0]["version"], "1.0");
  // A history entry keeps only the day of the publishing time.
  EXPECT_EQ(build.manifest["history"][0]["date"], "2026-10-18");
  EXPECT_EQ(build.manifest["history"][0]["notes"], ordered_json::array({"first"}));
  // History is carried on from build to build with the newest first: 1.1 now stands before 1.0,
  // and the third build itself is not in it.
  const auto third = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "3"));
  EXPECT_EQ(third.manifest["history"].size(), 2u);
  EXPECT_EQ(third.manifest["history"][0]["version"], "1.1");

  // Publishing applies the app's own rules, with the same words. All three attempts share this
  // folder, and the last check shows that none of them left a package folder behind.
  TempDir clean;
  EXPECT_EQ(message_of([&] {
              testing::make_build(clean.path(), ADDON, {{"Trailvex/secret.lua", "x"}});
            }),
            "refusing Trailvex/secret.lua: a collector secret is never shipped");
  EXPECT_EQ(message_of([&] {
              testing::make_build(clean.path(), ADDON, {{"Other/x.lua", "x"}});
            }),
            "the build names folders its package does not own: ['Other']");
  EXPECT_EQ(message_of([&] {
              testing::make_build(clean.path(), ADDON, {{"x.lua", "x"}});
            }),
            "refusing a file outside the addon folders: x.lua");
  EXPECT_FALSE(fs::exists(clean.path() / ADDON));
}

TEST(PublishTest, PrivateKeyFileIsPrivateAndNeverOverwritten) {
  TempDir dir;
  const auto key = publish::make_key();
  const auto file = dir.path() / "maker.pem";
  publish::write_private_key(file, key);
  // The mask drops bits outside the usual owner, group and other permissions. What remains must be
  // read and write for the owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second write to the same path must throw. Reading the file back afterwards shows that it
  // still holds the first key.
  EXPECT_THROW(publish::write_private_key(file, publish::make_key()), publish::PublishError);
  EXPECT_EQ(publish::read_private_key(file).public_key, key.public_key);
  // The public key is kept as base64 text that stands for 32 raw bytes.
  EXPECT_EQ(decode_base64(key.public_key)->size(), 32u);
}

TEST(Base64Test, StrictDecoding) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGkh"), "hi!");
  EXPECT_EQ(decode_base64("aA=="), "h");
  // Empty text is valid and decodes to an empty value, which is not the same as the missing value
  // returned for bad input.
  EXPECT_EQ(decode_base64(""), "");
  // The bad forms are missing or surplus padding, padding in the wrong place or in the middle of
  // the text, a space, and the "-" and "_" of the URL alphabet.
  for (const char* bad :
       {"aGk", "aGk==", "a===", "=aGk", "aG=k", "aGk=aGk=", "aG k", "aGk-", "aGk_"})
    EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
}

}  // namespace
}  // namespace trailvex
