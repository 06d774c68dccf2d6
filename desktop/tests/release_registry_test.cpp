/*
 * Pins the data behind package ids: the folders they own, the app file names, the id the running
 * platform gets, and renames that must stay within a package's own folders. Unknown ids must throw
 * with an exact message. The later tests fix sha256 output and check that an Error keeps its
 * message, kind, code and detail apart.
 */
#include <gtest/gtest.h>

#include "release_codec.h"
#include "error.h"
#include "release_registry.h"
#include "system.h"
#include "system_testing.h"

namespace trailvex {
namespace {

TEST(Registry, FoldersOfEachKindOfId) {
  EXPECT_EQ(folders("tolvane-coach"),
            (std::vector<std::string>{"Trailvex", "Trailvex_HordeGuides", "Trailvex_Mail",
                                      "Trailvex_Guild", "TolvaneCoachNext", "TolvaneCoachVK",
                                      "TolvaneCoachMail", "Trailvex_BankMail"}));
  // Both app ids are known but own no folders, so they give an empty list where an unknown id
  // throws.
  EXPECT_TRUE(folders("companion").empty());
  EXPECT_TRUE(folders("companion-mac").empty());
  for (std::string id : {"tolvane-coach-vk", "annalore", ""}) {
    try {
      folders(id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "this app does not know the package '" + id + "'; update the companion app");
    }
  }
}

TEST(Registry, AppPackageFollowsThePlatform) {
  {
    PlatformOverride mac(false, true);
    EXPECT_EQ(app_package(), "companion-mac");
  }
  {
    PlatformOverride windows(true, false);
    EXPECT_EQ(app_package(), "companion");
  }
  EXPECT_EQ(app_file("companion"), "Trailvex.exe");
  EXPECT_EQ(app_file("companion-mac"), "Trailvex-Mac.zip");
  EXPECT_EQ(app_file("tolvane-coach"), "");
}

TEST(Registry, RenamedTargetsAreOwnedFolders) {
  const Package* p = find_package("tolvane-coach");
  ASSERT_NE(p, nullptr);
  int mail = 0;
  for (const auto& [from, to] : p->renamed) {
    EXPECT_NE(std::find(p->folders.begin(), p->folders.end(), from), p->folders.end());
    EXPECT_NE(std::find(p->folders.begin(), p->folders.end(), to), p->folders.end());
    // The comparison adds 0 or 1, so a total of 2 means two old names lead to Trailvex_Mail.
    mail += to == "Trailvex_Mail";
  }
  EXPECT_EQ(mail, 2);
  EXPECT_EQ(edition_name("members"), "Velkarn edition");
  EXPECT_EQ(edition_name("public"), "Starting zones");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is needed: without it the string would stop at the leading zero byte and be empty.
  std::string binary("\0\xff\x80", 3);
  std::string digest = sha256(binary);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ErrorValue, OneValueCarriesItsKindTheServersCodeAndTheDetailApart) {
  try {
    throw Error(Error::Kind::cancelled, "Sign-in was cancelled.")
        .with_code("cancelled")
        .with_detail("listener closed");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Sign-in was cancelled.");
    EXPECT_EQ(e.kind(), Error::Kind::cancelled);
    EXPECT_EQ(e.server_code(), "cancelled");
    EXPECT_EQ(e.detail(), "listener closed");
  }
  // Together the two lines pin MAX_ZIP to exactly 20,000,000.
  EXPECT_LE(20'000'000, MAX_ZIP);
  EXPECT_GT(20'000'001, MAX_ZIP);
}

}  // namespace
}  // namespace trailvex
