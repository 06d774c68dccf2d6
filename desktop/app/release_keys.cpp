// The signing keys this copy of the app trusts, set when it is built.
//
// This file defines nothing else, so a program may link its own definition of TRUSTED_KEYS
// ahead of the library and this one is then never pulled in: the end-to-end test's copy of
// the app trusts a key made for that test alone, and no other copy ever does.
#include "release.h"

#ifndef TRAILVEX_TRUSTED_KEYS
#define TRAILVEX_TRUSTED_KEYS ""
#endif

namespace trailvex {
namespace {

std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string key = text.substr(start, end - start);
    key.erase(0, key.find_first_not_of(" \t\r\n"));
    key.erase(key.find_last_not_of(" \t\r\n") + 1);
    if (!key.empty()) keys.push_back(key);
    start = end + 1;
  }
  return keys;
}

}  // namespace

const std::vector<std::string> TRUSTED_KEYS = split_keys(TRAILVEX_TRUSTED_KEYS);

}  // namespace trailvex
