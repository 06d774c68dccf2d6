// Game client discovery: the usual roots per platform, the registry's roots, client folders
// and the pick, on real folders.
#include <gtest/gtest.h>

#include "games.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::TempDir;

void make_client(const fs::path& root, const std::string& name,
                 const std::vector<std::string>& addons = {}) {
  fs::create_directories(root / name / "Interface" / "AddOns");
  for (const std::string& addon : addons)
    fs::create_directories(root / name / "Interface" / "AddOns" / addon);
}

TEST(UsualRoots, EachPlatformHasItsList) {
  TempDir home;
  EnvOverride env("HOME", home.path().string());
  {
    PlatformOverride windows(true, false);
    EXPECT_EQ(usual_roots(), (std::vector<fs::path>{"C:\\Program Files (x86)\\World of Warcraft",
                                                     "C:\\Program Files\\World of Warcraft"}));
  }
  {
    PlatformOverride mac(false, true);
    EXPECT_EQ(usual_roots(),
              (std::vector<fs::path>{"/Applications/World of Warcraft",
                                     home.path() / "Applications" / "World of Warcraft"}));
  }
  {
    PlatformOverride other(false, false);
    EXPECT_EQ(usual_roots(), (std::vector<fs::path>{"C:\\Program Files (x86)\\World of Warcraft",
                                                     "C:\\Program Files\\World of Warcraft"}));
  }
}

TEST(RegistryRoot, TakesTheParentOfAClientFolder) {
  struct Case {
    std::string value, root;
  } cases[] = {
      {"C:\\Games\\World of Warcraft\\_retail_", "C:\\Games\\World of Warcraft"},
      {"C:\\Games\\World of Warcraft\\_retail_\\", "C:\\Games\\World of Warcraft"},
      {"C:\\Games\\World of Warcraft\\_classic_beta_\\\\", "C:\\Games\\World of Warcraft"},
      {"C:\\Games\\World of Warcraft", "C:\\Games\\World of Warcraft"},
      {"C:\\Games\\World of Warcraft\\", "C:\\Games\\World of Warcraft\\"},
      {"C:\\Games\\my_wow", "C:\\Games\\my_wow"},
      {"D:\\_retail_", "D:\\"},
      {"/Applications/World of Warcraft/_classic_/", "/Applications/World of Warcraft"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_root(c.value), c.root) << c.value;
}

TEST(RootKey, IgnoresLetterCaseAndTrailingSeparators) {
  EXPECT_EQ(root_key("C:\\Program Files\\World of Warcraft\\"),
            root_key("c:\\program files\\WORLD OF WARCRAFT"));
  EXPECT_EQ(root_key("/a/WoW//"), "/a/wow");
  EXPECT_NE(root_key("/a/WoW"), root_key("/a/WoW2"));
}

TEST(InstallRoots, MacFindsTheHomeApplicationsFolder) {
  TempDir home;
  EnvOverride env("HOME", home.path().string());
  fs::create_directories(home / "Applications" / "World of Warcraft");
  PlatformOverride mac(false, true);
  std::vector<fs::path> expected;
  if (fs::is_directory("/Applications/World of Warcraft"))
    expected.push_back("/Applications/World of Warcraft");
  expected.push_back(home.path() / "Applications" / "World of Warcraft");
  bool asked = false;
  EXPECT_EQ(install_roots([&] {
              asked = true;
              return std::vector<std::string>{};
            }),
            expected);
  EXPECT_FALSE(asked) << "the registry is read on Windows only";
}

TEST(InstallRoots, WindowsAddsTheRegistryPlacesOnceEach) {
  TempDir dir;
  fs::path wow = dir / "Games" / "WoW";
  fs::create_directories(wow / "_retail_");
  fs::create_directories(dir / "Games" / "WOW");  // the same root in other letter case
  fs::path other = dir / "Other WoW";
  fs::create_directories(other);
  PlatformOverride windows(true, false);
  auto roots = install_roots([&] {
    return std::vector<std::string>{(wow / "_retail_").string() + "\\",
                                    (dir / "Games" / "WOW").string() + "/",
                                    other.string(), (dir / "missing").string()};
  });
  EXPECT_EQ(roots, (std::vector<fs::path>{wow, (dir / "Other WoW")}));
}

TEST(InstallRoots, WithoutRegistryValuesOnlyTheUsualPlacesCount) {
  PlatformOverride windows(true, false);
  std::vector<fs::path> expected;
  for (const std::string& root : DEFAULT_ROOTS)
    if (fs::is_directory(root)) expected.push_back(root);
  EXPECT_EQ(install_roots([] { return std::vector<std::string>{}; }), expected);
  PlatformOverride other(false, false);
  EXPECT_EQ(install_roots(), expected) << "no registry on this system";
}

TEST(Clients, ListsUnderscoreFoldersWithAddOnsByName) {
  TempDir dir;
  fs::path a = dir / "A", b = dir / "B";
  make_client(a, "_retail_");
  make_client(a, "_classic_", {"TolvaneCoachNext"});
  make_client(a, "classic", {"Trailvex"});             // no leading "_"
  fs::create_directories(a / "_ptr_" / "Interface");   // no AddOns
  fs::create_directories(a / "_other_" / "AddOns");    // AddOns in the wrong place
  make_client(b, "_classic_beta_", {"Trailvex", "Other"});
  make_client(b, "_anniversary_", {"Trailvex_Mail"});  // not one of the product's names
  std::vector<Client> expected = {
      {a / "_classic_", true},
      {a / "_retail_", false},
      {b / "_anniversary_", false},
      {b / "_classic_beta_", true},
  };
  EXPECT_EQ(clients(std::vector<fs::path>{a, b, dir / "missing"}), expected);
}

TEST(Clients, AFileNamedLikeTheAddonDoesNotCount) {
  TempDir dir;
  make_client(dir.path(), "_retail_");
  testing::write_text(dir / "_retail_" / "Interface" / "AddOns" / "Trailvex", "not a folder");
  EXPECT_EQ(clients(std::vector<fs::path>{dir.path()}),
            (std::vector<Client>{{dir / "_retail_", false}}));
}

struct PickCase {
  const char* what;
  // root index, client folder name, addons in it
  std::vector<std::tuple<int, std::string, std::vector<std::string>>> clients;
  // expected: root index and name, or -1 for none
  int root;
  std::string name;
};

TEST(Pick, FollowsTheAddonThenTheBetaFolder) {
  const PickCase cases[] = {
      {"the client with the addon wins over _classic_beta_",
       {{0, "_retail_", {"Trailvex"}}, {0, "_classic_beta_", {}}},
       0,
       "_retail_"},
      {"the older folder name counts as the addon",
       {{0, "_classic_", {"TolvaneCoachNext"}}, {0, "_classic_beta_", {}}},
       0,
       "_classic_"},
      {"the addon in another root", {{0, "_classic_beta_", {}}, {1, "_x_", {"Trailvex"}}}, 1, "_x_"},
      {"two clients with the addon in one root",
       {{0, "_retail_", {"Trailvex"}}, {0, "_classic_beta_", {"Trailvex"}}},
       -1,
       ""},
      {"one client with the addon in each root",
       {{0, "_classic_beta_", {"Trailvex"}}, {1, "_classic_beta_", {"TolvaneCoachNext"}}},
       -1,
       ""},
      {"no addon and one _classic_beta_",
       {{0, "_retail_", {"Other"}}, {1, "_classic_beta_", {}}},
       1,
       "_classic_beta_"},
      {"no addon and _classic_beta_ in two roots",
       {{0, "_classic_beta_", {}}, {1, "_classic_beta_", {}}},
       -1,
       ""},
      {"no addon and no _classic_beta_", {{0, "_retail_", {}}, {1, "_classic_", {}}}, -1, ""},
      {"a near name is not the beta folder", {{0, "_classic_beta", {}}}, -1, ""},
      {"no client at all", {}, -1, ""},
  };
  for (const PickCase& c : cases) {
    TempDir dir;
    std::vector<fs::path> roots = {dir / "Program Files (x86)" / "World of Warcraft",
                                   dir / "Program Files" / "World of Warcraft"};
    for (const fs::path& root : roots) fs::create_directories(root);
    for (const auto& [root, name, addons] : c.clients) make_client(roots[root], name, addons);
    std::optional<fs::path> expected;
    if (c.root >= 0) expected = roots[c.root] / c.name;
    EXPECT_EQ(pick(roots), expected) << c.what;
  }
}

TEST(Pick, WithoutRootsNothingIsPicked) {
  EXPECT_EQ(pick(std::vector<fs::path>{}), std::nullopt);
}

}  // namespace
}  // namespace trailvex
