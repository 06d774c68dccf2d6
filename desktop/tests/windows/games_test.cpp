// Game client discovery with the real registry: InstallPath values under
// HKEY_LOCAL_MACHINE in the test's Wine prefix, and real folders behind them.
#include "games.h"
#include "games_testing.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// Checks how registry values turn into install roots and then into a chosen client. Each test
// writes values with set_install_path or set_value, builds matching folders under its own TempDir,
// and compares what registry_install_paths, install_roots, clients and games::pick return. The
// keys are machine-wide state shared by the tests, so the Discovery fixture deletes both vendor
// keys before and after each one. Two runs at the same time in one prefix would disturb each
// other.
constexpr const wchar_t* NATIVE_KEY = L"SOFTWARE\\Blizzard Entertainment\\World of Warcraft";
constexpr const wchar_t* WOW64_KEY =
    L"SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft";
// What the tests create and remove: the vendor keys, so that nothing of the game is left.
constexpr const wchar_t* NATIVE_VENDOR = L"SOFTWARE\\Blizzard Entertainment";
constexpr const wchar_t* WOW64_VENDOR = L"SOFTWARE\\WOW6432Node\\Blizzard Entertainment";

// A key that does not exist makes RegDeleteTreeW return an error and ends the work here, so
// calling this on a clean registry is harmless.
void remove_key(const wchar_t* key) {
  LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
  if (status == ERROR_SUCCESS) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, 0);
}

void set_value(const wchar_t* subkey, const wchar_t* name, DWORD type, const void* data,
               DWORD bytes) {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY turns off registry redirection, so the path is used as spelled even from a
  // 32-bit build. Missing parent keys are created on the way. A failed assertion leaves only this
  // helper, not the calling test.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << "writing HKEY_LOCAL_MACHINE needs an administrator (or a Wine prefix)";
  // EXPECT instead of ASSERT, so that a failed write still reaches RegCloseKey.
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void set_install_path(const wchar_t* subkey, const fs::path& path) {
  const std::wstring& text = path.native();
  // REG_SZ sizes are in bytes and count the terminating null: a path of 6 characters gives (6 + 1)
  // * 2 = 14.
  set_value(subkey, L"InstallPath", REG_SZ, text.c_str(),
            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// A client folder: <root>/<name>/Interface/AddOns, with the given addon folders in it.
fs::path make_client(const fs::path& root, const std::wstring& name,
                     const std::vector<std::wstring>& addons = {}) {
  fs::path addon_dir = root / name / "Interface" / "AddOns";
  fs::create_directories(addon_dir);
  for (const auto& addon : addons) fs::create_directories(addon_dir / addon);
  return root / name;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what a run that stopped before TearDown may have left.
    remove_keys();
    // The tests compare whole lists of roots, so a real folder at a default place could add an
    // entry. A failure here skips the test body.
    for (const std::string& root : DEFAULT_ROOTS)
      ASSERT_FALSE(fs::exists(widen(root))) << root << " must not exist in the test prefix";
  }
  void TearDown() override { remove_keys(); }
  static void remove_keys() {
    remove_key(NATIVE_VENDOR);
    remove_key(WOW64_VENDOR);
  }
  static std::vector<fs::path> registry_paths() {
    std::vector<fs::path> paths;
    for (const std::string& text : registry_install_paths()) paths.push_back(widen(text));
    return paths;
  }
  TempDir dir;
};

TEST_F(Discovery, NoRegistryKeysLeaveOnlyTheUsualPlaces) {
  EXPECT_TRUE(registry_install_paths().empty());
  EXPECT_TRUE(install_roots().empty());
  EXPECT_EQ(games::pick(), std::nullopt);
}

TEST_F(Discovery, BothRegistryPlacesAreReadInOrder) {
  fs::path first = dir / "Games" / "World of Warcraft";
  fs::path second = dir / "Other" / "World of Warcraft";
  fs::create_directories(first);
  fs::create_directories(second);
  set_install_path(WOW64_KEY, first);
  set_install_path(NATIVE_KEY, second);
  // The WOW6432Node path is expected ahead of the native one. Both folders are empty, so a root
  // counts even without a client in it.
  EXPECT_EQ(registry_paths(), (std::vector<fs::path>{first, second}));
  EXPECT_EQ(install_roots(), (std::vector<fs::path>{first, second}));
}

TEST_F(Discovery, AnInstallPathNamingAClientFolderGivesItsRoot) {
  // The installer of a single client records the client folder itself, sometimes with a
  // trailing backslash.
  fs::path root = dir / "World of Warcraft";
  fs::path client = make_client(root, L"_classic_era_", {L"Trailvex"});
  // The expected values carry no trailing backslash, and fs::path treats "a\" and "a" as
  // different, so it must be dropped.
  set_install_path(NATIVE_KEY, client.wstring() + L"\\");
  EXPECT_EQ(install_roots(), std::vector<fs::path>{root});
  EXPECT_EQ(games::pick(), client);
}

TEST_F(Discovery, TheSameRootNamedTwiceWithOtherLetterCaseIsListedOnce) {
  fs::path root = dir / "World of Warcraft";
  make_client(root, L"_retail_", {L"TolvaneCoachNext"});
  set_install_path(WOW64_KEY, root);
  std::wstring shouted = root.wstring();
  for (auto& c : shouted) c = static_cast<wchar_t>(towupper(c));
  // "_retail_" is added after the upper-casing, so this value must be cut to its parent and also
  // matched without regard to case.
  set_install_path(NATIVE_KEY, fs::path(shouted) / "_retail_");
  std::vector<fs::path> roots = install_roots();
  ASSERT_EQ(roots.size(), 1u);
  // fs::path compares case-sensitively, so this also checks that the spelling from the WOW6432Node
  // key is the one kept.
  EXPECT_EQ(roots[0], root);
  EXPECT_EQ(clients(), (std::vector<Client>{{root / "_retail_", true}}));
}

TEST_F(Discovery, ValuesThatAreMissingOrNotTextAreSkipped) {
  fs::path root = dir / "World of Warcraft";
  fs::create_directories(root);
  DWORD number = 42;
  // The right name with the wrong type; the next value has the right type under another name.
  set_value(WOW64_KEY, L"InstallPath", REG_DWORD, &number, sizeof number);
  set_value(NATIVE_KEY, L"Version", REG_SZ, L"1.0", 4 * sizeof(wchar_t));
  EXPECT_TRUE(registry_install_paths().empty());
  set_install_path(NATIVE_KEY, root);
  // The number is still under the WOW6432Node key and must not stop the native one from being
  // read.
  EXPECT_EQ(install_roots(), std::vector<fs::path>{root});
}

TEST_F(Discovery, AFolderNameOutsideTheAnsiCodePageSurvivesTheRegistry) {
  // Cyrillic letters next to an accented Latin one: neither code page 1251 nor 1252 has both.
  fs::path root = dir / L"\u0418\u0433\u0440\u044b \u00e9" / "World of Warcraft";
  fs::path beta = make_client(root, L"_classic_beta_");
  make_client(root, L"_retail_");
  set_install_path(WOW64_KEY, root);
  EXPECT_EQ(registry_paths(), std::vector<fs::path>{root});
  EXPECT_EQ(install_roots(), std::vector<fs::path>{root});
  // Neither client has an addon folder, and the beta one is expected over _retail_.
  EXPECT_EQ(games::pick(), beta);
}

TEST_F(Discovery, ARegistryRootThatDoesNotExistIsLeftOut) {
  set_install_path(NATIVE_KEY, dir / "Uninstalled" / "World of Warcraft");
  // The raw registry list still reports the path; the check for existence shows only in
  // install_roots.
  EXPECT_EQ(registry_paths().size(), 1u);
  EXPECT_TRUE(install_roots().empty());
}

}  // namespace
}  // namespace trailvex
