// The package registry and its small operations.
#include <openssl/evp.h>

#include <memory>

#include "release_codec.h"
#include "system.h"
#include "error.h"
#include "release_registry.h"

namespace trailvex {

// The folder list in the fourth field limits what a build may name or write, since `folders` hands
// it to the manifest checks. Every folder in the pairs and edition lists after it also stands
// there, and the edition ids match those of `EDITION_NAMES`.
const std::vector<std::pair<std::string, Package>> PACKAGES = {
    {"tolvane-coach",
     Package{
         "Trailvex",
         "WoW Tolvane",
         "The leveling guide: quests in route order, with the arrow and map trail.",
         {"Trailvex", "Trailvex_HordeGuides", "Trailvex_Mail", "Trailvex_Guild", "TolvaneCoachNext",
          "TolvaneCoachVK", "TolvaneCoachMail", "Trailvex_BankMail"},
         {{"TolvaneCoachNext", "Trailvex"},
          {"TolvaneCoachVK", "Trailvex_HordeGuides"},
          {"TolvaneCoachMail", "Trailvex_Mail"},
          {"Trailvex_BankMail", "Trailvex_Mail"}},
         {{"public", {"Trailvex", "Trailvex_Mail", "Trailvex_Guild"}},
          {"members", {"Trailvex", "Trailvex_HordeGuides", "Trailvex_Mail", "Trailvex_Guild"}}},
         {},
     }},
};

const std::vector<std::pair<std::string, std::string>> EDITION_NAMES = {
    {"public", "Starting zones"},
    {"members", "Velkarn edition"},
};

const std::vector<std::string> RETIRED = {"tolvane-coach-vk", "tolvane-coach-mail"};

const std::vector<std::pair<std::string, ComingPackage>> COMING = {
    {"annalore",
     ComingPackage{"Annalore", "WoW Tolvane", "Being rebuilt. It appears here when it's ready."}},
};

// `safe_path` lower-cases a path's last part before looking here, so entries must be in lower
// case: "Trailvex/Secret.LUA" is then refused too.
const std::vector<std::string> release::NEVER = {"secret.lua"};

const std::vector<std::pair<std::string, std::string>> APP_DOWNLOADS = {
    {release::APP, "Trailvex-Windows"},
    {APP_MAC, "Trailvex-Mac"},
};

// These ids also decide what counts as an app build: `is_app_package` asks only whether `app_file`
// finds a non-empty name here.
const std::vector<std::pair<std::string, std::string>> APP_FILES = {
    {release::APP, APP_FILE},
    {APP_MAC, APP_MAC_FILE},
};

// The pointer leads into the constant registry and is not the caller's to free; null means an
// unknown id, which callers must test for.
const Package* find_package(const std::string& id) {
  for (const auto& [key, package] : PACKAGES)
    if (key == id) return &package;
  return nullptr;
}

std::string display_name(const std::string& package) {
  const Package* record = find_package(package);
  return record ? record->name : package;
}

const ComingPackage* find_coming(const std::string& id) {
  for (const auto& [key, package] : COMING)
    if (key == id) return &package;
  return nullptr;
}

std::string edition_name(const std::string& edition) {
  for (const auto& [key, name] : EDITION_NAMES)
    if (key == edition) return name;
  return "";
}

std::string app_file(const std::string& id) {
  for (const auto& [key, file] : APP_FILES)
    if (key == id) return file;
  return "";
}

bool is_app_package(const std::string& id) { return !app_file(id).empty(); }

std::string app_package() { return MAC ? APP_MAC : release::APP; }

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  // Each byte gives two lower-case digits, high half first: 0x0a becomes "0a". `unpack` compares
  // this text with the manifest's hash character by character, so the case matters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::vector<std::string> folders(const std::string& package) {
  // App ids have no addon folders and must be answered before the registry lookup, which would
  // otherwise end in the error below.
  if (is_app_package(package)) return {};
  if (const Package* p = find_package(package)) return p->folders;
  throw Error("this app does not know the package '" + package + "'; update the companion app");
}

}  // namespace trailvex
