// Game client discovery: the usual roots per platform, the registry's roots, client folders
// and the pick, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "games.h"
#include "games_testing.h"
#include "kit/temp_dir.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// Builds the smallest folder tree that clients() lists: root/name/Interface/AddOns, plus one empty
// folder per addon. Missing parents are created too, and folders that already exist are accepted,
// so several clients can be made under one root in a row.
void make_client(const fs::path& root, const std::string& name,
                 const std::vector<std::string>& addons = {}) {
  fs::create_directories(root / name / "Interface" / "AddOns");
  for (const std::string& addon : addons)
    fs::create_directories(root / name / "Interface" / "AddOns" / addon);
}

// HOME is pointed at a temporary folder because the mac list contains a path below the home
// folder. The platform overrides sit in separate blocks, so one is destroyed before the next is
// set up.
TEST(UsualRoots, EachPlatformHasItsList) {
  TempDir home;
  EnvOverride env("HOME", home.path().string());
  {
    PlatformOverride windows(true, false);
    EXPECT_EQ(usual_roots(), (std::vector<fs::path>{"C:\\Program Files (x86)\\World of Warcraft",
                                                    "C:\\Program Files\\World of Warcraft"}));
  }
  {
    // The flags are Windows first, then mac. The system-wide folder is expected ahead of the one
    // in the home folder, and neither has to exist, since this list is not checked against the
    // disk.
    PlatformOverride mac(false, true);
    EXPECT_EQ(usual_roots(),
              (std::vector<fs::path>{"/Applications/World of Warcraft",
                                     home.path() / "Applications" / "World of Warcraft"}));
  }
  {
    // With both flags off the Windows list is expected again. These are names inside a Windows
    // drive, and Wine prefixes are searched for the same places.
    PlatformOverride other(false, false);
    EXPECT_EQ(usual_roots(), (std::vector<fs::path>{"C:\\Program Files (x86)\\World of Warcraft",
                                                    "C:\\Program Files\\World of Warcraft"}));
  }
}

// The input is handled as text, so backslash paths give the same result on any system. A last part
// such as _retail_ is cut off together with the separators after it, while "my_wow" stays because
// an underscore in the middle is not enough. Without a client folder the value comes back
// untouched, trailing separator included. "D:\_retail_" becomes "D:\" and keeps its separator,
// since "D:" alone would not name the top of the drive.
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

// The key is for comparing roots, not for opening them: two spellings of one folder must give
// equal keys, or the folder would be listed twice. "/a/WoW//" loses both slashes and becomes
// "/a/wow", whereas "/a/WoW2" must stay distinct from "/a/WoW".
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
  // The system-wide path is a real one that the test cannot redirect, so the expectation follows
  // whether this machine has the folder.
  if (fs::is_directory("/Applications/World of Warcraft"))
    expected.push_back("/Applications/World of Warcraft");
  expected.push_back(home.path() / "Applications" / "World of Warcraft");
  // Set by the callback below, so the test can tell a registry that was never read from one that
  // was read and gave nothing.
  bool asked = false;
  EXPECT_EQ(install_roots([&] {
              asked = true;
              return std::vector<std::string>{};
            }),
            expected);
  EXPECT_FALSE(asked) << "the registry is read on Windows only";
}

// Traced through the four values: the first loses "_retail_" and its separator and gives
// Games/WoW; the second names Games/WOW, whose key equals the first, so it is dropped; "Other WoW"
// is new and kept; "missing" is no folder and is left out. The spelling found first is the one
// returned.
TEST(InstallRoots, WindowsAddsTheRegistryPlacesOnceEach) {
  TempDir dir;
  fs::path wow = dir / "Games" / "WoW";
  fs::create_directories(wow / "_retail_");
  // On a disk that ignores letter case this call finds the folder made above and creates nothing,
  // and the expected result stays the same.
  fs::create_directories(dir / "Games" / "WOW");  // the same root in other letter case
  fs::path other = dir / "Other WoW";
  fs::create_directories(other);
  PlatformOverride windows(true, false);
  auto roots = install_roots([&] {
    return std::vector<std::string>{(wow / "_retail_").string() + "\\",
                                    (dir / "Games" / "WOW").string() + "/", other.string(),
                                    (dir / "missing").string()};
  });
  EXPECT_EQ(roots, (std::vector<fs::path>{wow, (dir / "Other WoW")}));
}

TEST(InstallRoots, WithoutRegistryValuesOnlyTheUsualPlacesCount) {
  PlatformOverride windows(true, false);
  std::vector<fs::path> expected;
  // Default roots that happen to exist on the machine running the test are expected too, in list
  // order.
  for (const std::string& root : DEFAULT_ROOTS)
    if (fs::is_directory(root)) expected.push_back(root);
  EXPECT_EQ(install_roots([] { return std::vector<std::string>{}; }), expected);
  // Takes over while the Windows override above is still alive, so the rest of the test runs with
  // both flags off.
  PlatformOverride other(false, false);
  TempDir home;  // a home without Wine prefixes
  // The real registry reader is passed here instead of a lambda. The environment callback names an
  // empty home and no WINEPREFIX, which keeps prefixes of the person running the test out of the
  // result.
  EXPECT_EQ(install_roots(registry_install_paths,
                          [&] {
                            return WineEnvironment{home.path(), std::nullopt};
                          }),
            expected)
      << "no registry on this system";
}

// Roots keep the order they are passed in, and clients are sorted by name within a root: _retail_
// is created before _classic_ but expected after it. The flag beside each path says whether an
// addon folder named Trailvex or TolvaneCoachNext is present. Names must match in full, so
// Trailvex_Mail leaves it false. A root that does not exist adds nothing and is no error.
TEST(Clients, ListsUnderscoreFoldersWithAddOnsByName) {
  TempDir dir;
  fs::path a = dir / "A", b = dir / "B";
  make_client(a, "_retail_");
  make_client(a, "_classic_", {"TolvaneCoachNext"});
  make_client(a, "classic", {"Trailvex"});            // no leading "_"
  fs::create_directories(a / "_ptr_" / "Interface");  // no AddOns
  fs::create_directories(a / "_other_" / "AddOns");   // AddOns in the wrong place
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

// The client itself is still listed; only its addon flag stays false, because the entry has to be
// a folder.
TEST(Clients, AFileNamedLikeTheAddonDoesNotCount) {
  TempDir dir;
  make_client(dir.path(), "_retail_");
  testing::write_text(dir / "_retail_" / "Interface" / "AddOns" / "Trailvex", "not a folder");
  EXPECT_EQ(clients(std::vector<fs::path>{dir.path()}),
            (std::vector<Client>{{dir / "_retail_", false}}));
}

struct PickCase {
  // Printed when the case fails, as the cases share a single EXPECT line.
  const char* what;
  // root index, client folder name, addons in it
  std::vector<std::tuple<int, std::string, std::vector<std::string>>> clients;
  // expected: root index and name, or -1 for none
  int root;
  // Left empty when root is -1, where it is not read.
  std::string name;
};

// The addon decides first: exactly one client holding it wins, in whichever root it lies. Two or
// more holders give no pick, and _classic_beta_ does not break that tie. Only when no client has
// the addon does a folder named exactly _classic_beta_ count, and again it must be the only one.
// An ambiguous choice therefore ends in nothing rather than in the first match.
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
      {"the addon in another root",
       {{0, "_classic_beta_", {}}, {1, "_x_", {"Trailvex"}}},
       1,
       "_x_"},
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
    // A new folder for every case, so clients made for one case cannot turn up in the next.
    TempDir dir;
    std::vector<fs::path> roots = {dir / "Program Files (x86)" / "World of Warcraft",
                                   dir / "Program Files" / "World of Warcraft"};
    // Both roots exist even when a case puts no client in them, so "no client at all" tests empty
    // roots rather than missing ones.
    for (const fs::path& root : roots) fs::create_directories(root);
    for (const auto& [root, name, addons] : c.clients) make_client(roots[root], name, addons);
    std::optional<fs::path> expected;
    // With root at -1 the optional stays empty, which stands for no pick.
    if (c.root >= 0) expected = roots[c.root] / c.name;
    EXPECT_EQ(games::pick(roots), expected) << c.what;
  }
}

TEST(Pick, WithoutRootsNothingIsPicked) {
  EXPECT_EQ(games::pick(std::vector<fs::path>{}), std::nullopt);
}

// ---- Wine prefixes ----

// The head of a system.reg as Wine 8 writes it, with the game's keys as its "reg add" left
// them for a 32-bit and a 64-bit installer; a neighbour key with an InstallPath of its own.
const std::string SYSTEM_REG =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to REGISTRY\\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Blizzard Entertainment\\\\Battle.net] 1797343004\n"
    "#time=1dd8c9c1f2ec700\n"
    "\"InstallPath\"=\"C:\\\\Program Files (x86)\\\\Battle.net\"\n"
    "\n"
    "[Software\\\\Blizzard Entertainment\\\\World of Warcraft] 1797343005\n"
    "#time=1dd8c9c1f2ec724\n"
    "\"InstallPath\"=\"C:\\\\Program Files\\\\World of Warcraft\"\n"
    "\n"
    "[Software\\\\Borland\\\\Database Engine\\\\Settings\\\\SYSTEM\\\\INIT] 1797343004\n"
    "\"SHAREDMEMLOCATION\"=\"9000\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft] 1797343005\n"
    "#time=1dd8c9c1f1fb1f8\n"
    "\"InstallPath\"=\"D:\\\\Spiele\\\\W\\xf6rld of Warcraft\\\\_retail_\\\\\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Classes] 1797342996\n"
    "#time=1dd8c9c1e1a4c2e\n";

// The Wow6432Node value is expected first although its section comes later in the text, so the
// order is that of the keys looked up and not of the file. The single byte F6 in the text becomes
// the two UTF-8 bytes C3 B6. The neighbour key's InstallPath must not appear.
TEST(WineRegistry, ReadsBothInstallKeysInTheWindowsOrder) {
  EXPECT_EQ(wine_registry_install_paths(SYSTEM_REG),
            (std::vector<std::string>{"D:\\Spiele\\W\xC3\xB6rld of Warcraft\\_retail_\\",
                                      "C:\\Program Files\\World of Warcraft"}));
}

// The number after a key's closing bracket is optional: key64 has one, and the upper-case key
// without one is still read. A \x escape takes at most four hex digits, so \x00e9a is U+00E9
// followed by a plain "a". The pair d83d de00 joins into one character, a lone dc00 becomes
// U+FFFD, and \x without digits leaves just "x". Octal escapes stop after three digits, so \1012
// is "A" and then "2".
TEST(WineRegistry, KeysValuesAndEscapes) {
  const std::string key64 = "[Software\\\\Blizzard Entertainment\\\\World of Warcraft] 1\n";
  const std::string key32 =
      "[Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft]\n";
  struct Case {
    const char* what;
    std::string text;
    // An empty list means the text is accepted without an error but yields no path. Numbers,
    // binary data, empty strings and strings without a closing quote all end this way.
    std::vector<std::string> paths;
  } cases[] = {
      {"only the 64-bit key", key64 + "\"InstallPath\"=\"C:\\\\WoW\"\n", {"C:\\WoW"}},
      {"letter case of key and value names does not matter",
       "[SOFTWARE\\\\WOW6432NODE\\\\blizzard entertainment\\\\world of warcraft]\n"
       "\"installpath\"=\"E:\\\\WoW\"\n",
       {"E:\\WoW"}},
      {"Windows line ends",
       key64 + "\"Other\"=\"x\"\r\n\"InstallPath\"=\"C:\\\\WoW\"\r\n\r\n",
       {"C:\\WoW"}},
      {"\\x escapes: four digits before a hex letter, surrogate pairs, a lone surrogate",
       key64 + "\"InstallPath\"=\"C:\\\\Caf\\x00e9a\\\\\\x20ac \\xd83d\\xde00 \\xdc00\\\\\\x\"\n",
       {"C:\\Caf\xC3\xA9"
        "a\\\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\\x"}},
      {"quotes, C and octal escapes",
       key64 + "\"InstallPath\"=\"C:\\\\\\\"q\\\"\\t\\101\\1012\"\n",
       {"C:\\\"q\"\tAA2"}},
      {"an expandable string is taken as written",
       key64 + "\"InstallPath\"=str(2):\"%ProgramFiles%\\\\World of Warcraft\"\n",
       {"%ProgramFiles%\\World of Warcraft"}},
      {"a NUL ends the text", key64 + "\"InstallPath\"=\"C:\\\\WoW\\0junk\"\n", {"C:\\WoW"}},
      {"numbers, binary and multi-strings are no paths",
       key64 + "\"InstallPath\"=dword:00000001\n" + key32 +
           "\"InstallPath\"=hex(7):43,00,3a,00,00,00,00,00\n",
       {}},
      {"an unterminated string and an empty one",
       key64 + "\"InstallPath\"=\"C:\\\\Wo\n" + key32 + "\"InstallPath\"=\"\"\n",
       {}},
      {"a sub-key and a look-alike key are other keys",
       "[Software\\\\Blizzard Entertainment\\\\World of Warcraft\\\\Capabilities]\n"
       "\"InstallPath\"=\"C:\\\\A\"\n"
       "[Software\\\\Blizzard Entertainment\\\\World of Warcraft Classic]\n"
       "\"InstallPath\"=\"C:\\\\B\"\n"
       "[Software\\\\Wow6432Node\\\\Blizzard Entertainment]\n"
       "\"InstallPath\"=\"C:\\\\C\"\n",
       {}},
      {"a value after the key's section belongs to the next key",
       key64 + "\n[Software\\\\Other]\n\"InstallPath\"=\"C:\\\\Other\"\n",
       {}},
      {"the default value and a value merely named like it",
       key64 + "@=\"C:\\\\A\"\n\"InstallPath2\"=\"C:\\\\B\"\n\"Install\\\"Path\"=\"C:\\\\C\"\n",
       {}},
      {"an unterminated key name",
       "[Software\\\\Blizzard Entertainment\\\\World of Warcraft\n"
       "\"InstallPath\"=\"C:\\\\WoW\"\n",
       {}},
      {"no registry at all", "\x01\x02garbage [ \" = \\", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wine_registry_install_paths(c.text), c.paths) << c.what;
}

// A Wine prefix as wineboot lays it out: drive_c, and dosdevices with c: and z: links.
fs::path make_prefix(const fs::path& prefix) {
  // The prefix search needs drive_c to be a folder. The windows folder inside it gives the
  // drive-relative path "C:windows" in a later test something real to point at.
  fs::create_directories(prefix / "drive_c" / "windows");
  fs::create_directories(prefix / "dosdevices");
  // A relative link target is resolved from the folder holding the link, so "../drive_c" leads
  // from dosdevices back into this prefix. Creating a link that already exists throws, so
  // make_prefix can run only once per prefix.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
  return prefix;
}

// A Windows path with backslashes for a path of this system, through drive Z:.
std::string z_path(const fs::path& path) {
  // The path must be absolute: its leading slash becomes the backslash after the drive, so
  // "/tmp/a" turns into "Z:\tmp\a". Without it the result would be relative to the drive, a form
  // wine_path refuses.
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

TEST(WinePath, DriveLettersThroughDosdevices) {
  TempDir dir;
  // wine_path returns paths with links resolved, so the expected ones must start from a resolved
  // folder too. The temporary folder may itself be reached through a link.
  fs::path top = fs::canonical(dir.path());
  fs::path prefix = make_prefix(top / "pfx");
  fs::path wow = prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
  fs::create_directories(wow / "_retail_");
  fs::path disk = top / "disk";
  fs::path spiele = disk / "Spiele" / "W\xC3\xB6rld of Warcraft";
  fs::create_directories(spiele);
  fs::create_directory_symlink(disk, prefix / "dosdevices" / "d:");
  // A link may be created to a target that does not exist, which gives a drive letter that is
  // present but leads nowhere.
  fs::create_directory_symlink(top / "missing", prefix / "dosdevices" / "e:");
  fs::path bare = top / "bare";  // a prefix without dosdevices
  fs::create_directories(bare / "drive_c" / "WoW");

  // Folder names match in any letter case, and the result carries the spelling on disk. Doubled
  // separators and "." are skipped. ".." is refused even where it would lead somewhere:
  // C:\..\..\disk would climb from drive_c through pfx to the disk folder made above. Without
  // dosdevices, C: falls back to drive_c and other letters find nothing.
  struct Case {
    fs::path prefix;
    std::string windows;
    std::optional<fs::path> path;
  } cases[] = {
      {prefix, "C:\\Program Files (x86)\\World of Warcraft", wow},
      {prefix, "c:/program files (x86)/WORLD OF WARCRAFT/_RETAIL_\\", wow / "_retail_"},
      {prefix, "C:\\Program Files (x86)\\\\World of Warcraft\\.\\", wow},
      {prefix, "D:\\Spiele\\W\xC3\xB6rld of Warcraft", spiele},
      {prefix, "d:\\", disk},
      {prefix, z_path(spiele), spiele},
      {prefix, "C:\\Program Files\\World of Warcraft", std::nullopt},
      {prefix, "E:\\World of Warcraft", std::nullopt},  // the drive's folder is gone
      {prefix, "F:\\World of Warcraft", std::nullopt},  // no such drive
      {prefix, "C:\\..\\..\\disk", std::nullopt},
      {prefix, "C:windows", std::nullopt},
      {prefix, "\\\\server\\share\\World of Warcraft", std::nullopt},
      {prefix, "World of Warcraft", std::nullopt},
      {prefix, "", std::nullopt},
      {bare, "C:\\WoW", bare / "drive_c" / "WoW"},
      {bare, "D:\\WoW", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wine_path(c.prefix, c.windows), c.path) << c.windows;
}

// The places Wine, Lutris, Steam and Bottles keep prefixes, laid out in a home folder.
struct WineHome {
  // Must stay the first member. Members are initialised in the order they are declared, and home
  // and the paths after it are built from this folder.
  TempDir dir;
  // Only the temporary folder is resolved, because "home" does not exist until the constructor
  // runs and canonical fails on a missing path.
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path steam = home / ".local" / "share" / "Steam";
  fs::path flatpak_steam =
      home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  fs::path bottles = home / ".local" / "share" / "bottles" / "bottles";
  fs::path flatpak_bottles =
      home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles";
  WineHome() {
    // The folder that holds the link has to exist before the link can be made. The Flatpak and
    // Bottles places are not created here, so a test starts without them and adds what it needs.
    fs::create_directories(home / ".steam");
    fs::create_directories(steam);
    fs::create_directory_symlink(steam, home / ".steam" / "steam");  // as Steam sets it up
  }
  // Passes WINEPREFIX as a value, so the tests do not depend on the variable of the running
  // process.
  WineEnvironment env(std::optional<fs::path> wineprefix = std::nullopt) const {
    return {home, wineprefix};
  }
};

// The expected order is WINEPREFIX, ~/.wine, the Games folder, Steam, Steam from Flatpak, Bottles,
// and Bottles from Flatpak. Within one place the entries are sorted by name, which is why
// battlenet precedes world-of-warcraft although it is made later. The Steam folder can also be
// reached through the ~/.steam/steam link, yet its prefixes are expected once.
TEST(WinePrefixes, TheUsualPlacesInOrderEachOnce) {
  WineHome h;
  fs::path own = make_prefix(h.dir.path() / "elsewhere");
  fs::path wine = make_prefix(h.home / ".wine");
  fs::path lutris_b = make_prefix(h.home / "Games" / "world-of-warcraft");
  fs::path lutris_a = make_prefix(h.home / "Games" / "battlenet");
  fs::create_directories(h.home / "Games" / "native-game" / "bin");  // no prefix
  fs::path proton_1 = make_prefix(h.steam / "steamapps" / "compatdata" / "2755016941" / "pfx");
  fs::path proton_2 = make_prefix(h.steam / "steamapps" / "compatdata" / "1091500" / "pfx");
  fs::create_directories(h.steam / "steamapps" / "compatdata" / "228980");  // no pfx yet
  fs::path proton_flatpak =
      make_prefix(h.flatpak_steam / "steamapps" / "compatdata" / "3196587162" / "pfx");
  fs::path bottle = make_prefix(h.bottles / "Battle.net");
  fs::path bottle_flatpak = make_prefix(h.flatpak_bottles / "WoW");
  std::vector<fs::path> expected = {
      fs::canonical(own), wine,           lutris_a, lutris_b,       proton_2,
      proton_1,           proton_flatpak, bottle,   bottle_flatpak,
  };
  EXPECT_EQ(wine_prefixes(h.env(own)), expected);

  // Drops the entry that came from WINEPREFIX; the remaining order must not change.
  expected.erase(expected.begin());
  EXPECT_EQ(wine_prefixes(h.env()), expected) << "without WINEPREFIX";
  // The trailing slash makes the text differ from the ~/.wine path, so comparing plain strings
  // would list the prefix twice.
  EXPECT_EQ(wine_prefixes(h.env(h.home / ".wine/")), expected)
      << "WINEPREFIX naming ~/.wine counts once";
  EXPECT_EQ(wine_prefixes(h.env(h.home / "nowhere")), expected);
}

// The first check runs with a Steam folder that has no steamapps in it. The second puts files
// where folders are expected, both for the places searched and for drive_c, and the search must
// pass over them without throwing.
TEST(WinePrefixes, NothingToFindOrUnreadable) {
  WineHome h;
  EXPECT_TRUE(wine_prefixes(h.env()).empty());
  testing::write_text(h.home / "Games", "a file where a folder belongs");
  testing::write_text(h.bottles, "");
  testing::write_text(h.home / ".wine" / "drive_c", "not a folder");
  EXPECT_TRUE(wine_prefixes(h.env()).empty());
}

TEST(WinePrefixes, AtMostTheLimit) {
  WineHome h;
  for (size_t i = 0; i < WINE_PREFIX_LIMIT + 5; ++i) {
    char name[16];
    // Two digits with a leading zero make the order by name equal the order by number. Without the
    // zero, "game-10" would sort before "game-2".
    std::snprintf(name, sizeof name, "game-%02zu", i);
    fs::create_directories(h.home / "Games" / name / "drive_c");
  }
  // Bottles are searched after the Games folder, which alone fills the limit, so this prefix must
  // not show up.
  fs::create_directories(h.bottles / "late" / "drive_c");
  std::vector<fs::path> prefixes = wine_prefixes(h.env());
  // Stops the test on a wrong size, because front() and back() on an empty list would be
  // undefined. Names run from game-00 to game-31, so the limit this test expects is 32.
  ASSERT_EQ(prefixes.size(), WINE_PREFIX_LIMIT);
  EXPECT_EQ(prefixes.front(), h.home / "Games" / "game-00");
  EXPECT_EQ(prefixes.back(), h.home / "Games" / "game-31");
}

// The first path goes under the Wow6432Node key and the second under the plain one, the same order
// in which they are read back. Further paths are ignored, since there are just two keys.
void write_registry(const fs::path& prefix, const std::vector<std::string>& install_paths) {
  std::string text = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n";
  const char* keys[] = {"Software\\\\Wow6432Node\\\\Blizzard Entertainment\\\\World of Warcraft",
                        "Software\\\\Blizzard Entertainment\\\\World of Warcraft"};
  for (size_t i = 0; i < install_paths.size() && i < 2; ++i) {
    std::string escaped;
    // Backslashes are doubled as the file format needs, so C:\WoW is written as C:\\WoW. Other
    // characters are copied as they are, so a quote in a path would end the string early.
    for (char c : install_paths[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += std::string("[") + keys[i] + "] 1797343005\n\"InstallPath\"=\"" + escaped + "\"\n\n";
  }
  testing::write_text(prefix / "system.reg", text);
}

// The first registry value loses _classic_ and is followed through the d: link to the real disk
// folder. The second names the x86 folder that is already in the list, and it is expected again at
// the end: wine_roots does not remove duplicates, that is left to install_roots.
TEST(WineRoots, UsualPlacesThenTheRegistrysEachResolved) {
  WineHome h;
  fs::path prefix = make_prefix(h.home / "Games" / "world-of-warcraft");
  fs::path x86 = prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
  fs::path x64 = prefix / "drive_c" / "Program Files" / "World of Warcraft";
  fs::path disk = h.dir.path() / "disk";
  fs::create_directories(x86);
  fs::create_directories(x64);
  fs::create_directories(disk / "Games" / "World of Warcraft" / "_classic_");
  fs::create_directory_symlink(disk, prefix / "dosdevices" / "d:");
  write_registry(prefix, {"D:\\Games\\World of Warcraft\\_classic_\\",
                          "C:\\Program Files (x86)\\World of Warcraft"});
  EXPECT_EQ(
      wine_roots(prefix),
      (std::vector<fs::path>{x86, x64, fs::canonical(disk) / "Games" / "World of Warcraft", x86}));

  // The file has to go first, as a folder cannot be created under a name that is taken. A registry
  // that cannot be read costs only its own entries, and the two usual places remain.
  fs::remove(prefix / "system.reg");
  fs::create_directory(prefix / "system.reg");  // cannot be read as a file
  EXPECT_EQ(wine_roots(prefix), (std::vector<fs::path>{x86, x64}));
}

// C:\WoW is not one of the usual places, so it can only come from the registry. That makes an
// empty result proof that the file was not used.
TEST(WineRoots, ARegistryFileAboveTheLimitIsSkipped) {
  WineHome h;
  fs::path prefix = make_prefix(h.home / ".wine");
  fs::create_directories(prefix / "drive_c" / "WoW");
  write_registry(prefix, {"C:\\WoW"});
  EXPECT_EQ(wine_roots(prefix), std::vector<fs::path>{prefix / "drive_c" / "WoW"});
  // Growing the file keeps its valid text at the start and fills the rest with zeros, so size
  // alone decides. One byte above the limit is the smallest size that must be refused.
  fs::resize_file(prefix / "system.reg", WINE_REGISTRY_LIMIT + 1);  // sparse: nothing written
  EXPECT_TRUE(wine_roots(prefix).empty());
}

TEST(InstallRoots, FindsTheGameInsideWinePrefixes) {
  WineHome h;
  // Lutris: the usual place, also named by the registry in other letter case.
  fs::path lutris = make_prefix(h.home / "Games" / "world-of-warcraft");
  fs::path lutris_root = lutris / "drive_c" / "Program Files (x86)" / "World of Warcraft";
  make_client(lutris_root, "_retail_", {"Trailvex"});
  write_registry(lutris, {"C:\\PROGRAM FILES (X86)\\World of Warcraft\\_retail_\\"});
  // Proton: the game on another drive, known from the registry alone.
  fs::path proton = make_prefix(h.steam / "steamapps" / "compatdata" / "2755016941" / "pfx");
  fs::path disk = fs::canonical(h.dir.path()) / "disk";
  make_client(disk / "Blizzard" / "World of Warcraft", "_classic_beta_");
  fs::create_directory_symlink(disk, proton / "dosdevices" / "d:");
  write_registry(proton, {"D:\\Blizzard\\World of Warcraft\\_classic_beta_"});
  // Bottles: a registry file that is no registry; the usual place still counts.
  fs::path bottle = make_prefix(h.bottles / "WoW");
  fs::path bottle_root = bottle / "drive_c" / "Program Files" / "World of Warcraft";
  make_client(bottle_root, "_classic_", {});
  // The length is given because the text starts with a NUL; built from the bare literal, the
  // string would be empty.
  testing::write_text(bottle / "system.reg", std::string("\0\xff[", 3));

  // The order follows the prefix search: the Games folder, then Steam, then Bottles. The Proton
  // root is expected at its real place on the disk, not below the prefix.
  std::vector<fs::path> expected = {lutris_root, disk / "Blizzard" / "World of Warcraft",
                                    bottle_root};
  auto env = [&] { return h.env(); };
  auto no_registry = [] { return std::vector<std::string>{}; };
  {
    PlatformOverride other(false, false);
    // The Proton prefix is also seen through ~/.steam/steam, the same Steam folder, and the
    // Lutris root is named twice: each counts once, so the one client with the addon wins.
    EXPECT_EQ(install_roots(no_registry, env), expected);
    EXPECT_EQ(games::pick(install_roots(no_registry, env)), lutris_root / "_retail_");
  }
  {
    PlatformOverride windows(true, false);
    EXPECT_TRUE(install_roots(no_registry, env).empty()) << "Windows has no Wine prefixes";
  }
  {
    PlatformOverride mac(false, true);
    bool asked = false;
    // The returned roots do not matter here; the call is made only to see whether the environment
    // is asked for.
    install_roots(no_registry, [&] {
      asked = true;
      return h.env();
    });
    EXPECT_FALSE(asked) << "macOS has no Wine prefixes to look in";
  }
}

TEST(WineEnvironmentOfThisProcess, HomeAndWineprefix) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  {
    // This override ends with the block, before the variable is set again below.
    EnvOverride p("WINEPREFIX", (home / "pfx").string());
    EXPECT_EQ(wine_environment().home, home.path());
    EXPECT_EQ(wine_environment().wineprefix, std::optional<fs::path>(home / "pfx"));
  }
  // The variable is set to an empty text rather than removed, a case that a check for mere
  // presence would take as a path.
  EnvOverride p("WINEPREFIX", "");
  EXPECT_EQ(wine_environment().wineprefix, std::nullopt) << "an empty WINEPREFIX is unset";
}

}  // namespace
}  // namespace trailvex
