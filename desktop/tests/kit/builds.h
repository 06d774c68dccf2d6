// Real signed builds for tests, made with the publish tool's code and a key made in the test
// process (never a key from disk).
#pragma once

#include <filesystem>
#include <optional>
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
// The Windows app's file, when it is not a Windows program already, is made one
// (windows_program) stamped with the options' build (else the first 8 hex digits of the
// file's SHA-256) and publication time.
publish::Published make_build(const std::filesystem::path& source, const std::string& package,
                              const Files& files, publish::BuildOptions options = {},
                              const publish::KeyPair& key = test_key());

// A Windows program image laid out as the linker lays one out (x86-64, headers, a code section
// holding `payload`) and, with a stamp, the app's stamp section: not one Windows could run, but
// one the app and the publish tool read as they read the real program.
std::string windows_program(std::string_view payload,
                            const std::optional<image::Stamp>& stamp = std::nullopt);

// A Windows app build written by hand, as an older tool or a mistake could publish one: the
// manifest names `build` and `published`, its one file is `program`, signed with `key`, and
// none of the publish tool's checks is made.
void write_app_build(const std::filesystem::path& source, std::string_view program,
                     const std::string& build, const std::string& published,
                     const publish::KeyPair& key = test_key());

// A small file set that the package may ship: two files in its first folder (an addon
// package), or its one app file (an app package).
Files sample_files(const std::string& package, const std::string& salt = "");

}  // namespace trailvex::testing
