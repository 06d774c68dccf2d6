// The package registry: the addon packages and their folders, editions, retired and coming
// packages, the app's own packages, and the limits every build is held to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trailvex {

struct Package {
  std::string name;
  std::string game;
  std::string about;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> renamed;  // old folder -> new folder
  std::vector<std::pair<std::string, std::vector<std::string>>> editions;
  std::vector<std::string> needs;
};

struct ComingPackage {
  std::string name;
  std::string game;
  std::string about;
};

// Ordered tables: a vector of (id, record) keeps the registry's order.
extern const std::vector<std::pair<std::string, Package>> PACKAGES;
extern const std::vector<std::pair<std::string, std::string>> EDITION_NAMES;
extern const std::vector<std::string> RETIRED;
extern const std::vector<std::pair<std::string, ComingPackage>> COMING;
namespace release {
extern const std::vector<std::string> NEVER;
}  // namespace release

// Looks up an addon package; nullptr when the registry has no such id.
const Package* find_package(const std::string& id);
const ComingPackage* find_coming(const std::string& id);
// The package's display name, or the id when the registry has no such package.
std::string display_name(const std::string& package);
// The edition's display name, or empty when the id is unknown.
std::string edition_name(const std::string& edition);

inline const std::string APP_NAME = "Trailvex";
namespace release {
inline const std::string APP = "companion";
}  // namespace release
inline const std::string APP_FILE = APP_NAME + ".exe";
inline const std::string APP_MAC = "companion-mac";
inline const std::string APP_MAC_FILE = "Trailvex-Mac.zip";
extern const std::vector<std::pair<std::string, std::string>> APP_DOWNLOADS;
extern const std::vector<std::pair<std::string, std::string>> APP_FILES;
// The app package's one file, or empty when `id` is not an app package.
std::string app_file(const std::string& id);
bool is_app_package(const std::string& id);

inline constexpr std::int64_t MAX_ZIP = 20'000'000;
inline constexpr std::int64_t MAX_UNPACKED = 40'000'000;
inline constexpr std::int64_t MAX_APP = 150'000'000;
namespace release {
inline constexpr int TRIES = 5;
}  // namespace release
inline constexpr int FORMAT = 1;

// "companion-mac" on macOS, "companion" elsewhere.
std::string app_package();
// The folders a package owns (empty for an app package); Error for an unknown id.
std::vector<std::string> folders(const std::string& package);

}  // namespace trailvex
