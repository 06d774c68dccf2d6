// Real signed builds for tests, made with the publish tool's code and a key made in the test
// process (never a key from disk).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "publish.h"
#include "release.h"

namespace trailvex::testing {

// One throwaway Ed25519 key for the whole test process, made on first use.
const publish::KeyPair& test_key();
// {test_key().public_key}: the key list to hand to latest/load/verify_manifest.
std::vector<std::string> test_keys();

// Publishes a signed build of `files` for `package` into the folder source `source` (a real
// build-source folder: <source>/<package>/manifest.json, manifest.sig and the archive).
// `options.package` is set from `package`; published defaults to "2026-10-18T01:36:42Z" and
// expires to "2100-01-01T00:00:00Z";
// `key` is trusted unless `options.trusted` names keys, and an older build may follow a newer.
publish::Published make_build(const std::filesystem::path& source, const std::string& package,
                              const Files& files, publish::BuildOptions options = {},
                              const publish::KeyPair& key = test_key());

// A small file set that the package may ship: two files in its first folder (an addon
// package), or its one app file (an app package).
Files sample_files(const std::string& package, const std::string& salt = "");

}  // namespace trailvex::testing
