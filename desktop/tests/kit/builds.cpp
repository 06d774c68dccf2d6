#include "kit/builds.h"

namespace trailvex::testing {

const publish::KeyPair& test_key() {
  static const publish::KeyPair key = publish::make_key();
  return key;
}

std::vector<std::string> test_keys() { return {test_key().public_key}; }

publish::Published make_build(const std::filesystem::path& source, const std::string& package,
                              const Files& files, publish::BuildOptions options,
                              const publish::KeyPair& key) {
  options.package = package;
  if (options.published.empty()) options.published = "2026-10-18T01:36:42Z";
  // Fixed publication times lie in the past: their manifests must not expire under a test.
  if (options.expires.empty()) options.expires = "2100-01-01T00:00:00Z";
  // Test sources hold whatever a test needs: a build signed by any key, an older build
  // after a newer one.
  if (options.trusted.empty()) options.trusted = {key.public_key};
  options.allow_earlier = true;
  return publish::publish_files(source, key, options, files);
}

Files sample_files(const std::string& package, const std::string& salt) {
  if (is_app_package(package)) return {{app_file(package), "app bytes " + salt}};
  const std::string folder = folders(package).front();
  return {{folder + "/" + folder + ".toc", "## Title: " + folder + "\n## " + salt + "\n"},
          {folder + "/core.lua", "local x = 1 -- " + salt + "\n"}};
}

}  // namespace trailvex::testing
