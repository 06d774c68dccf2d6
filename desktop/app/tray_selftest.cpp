// The app's images and the self-test report of the packaged app.
#include "release.h"
#include "disk.h"
#include "tray.h"
#include "tray_testing.h"

namespace trailvex {

namespace {

// A packed image, or nothing when it is missing or cannot be decoded.
std::optional<Image> packed_image(const std::string& name, const fs::path& dev_path) {
  try {
    return decode_image(bundled_bytes(name, dev_path));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace

Image icon_image() {
  if (auto image = packed_image("TrailvexLogo-256.png",
                                source_dir() / "assets" / "branding" / "TrailvexLogo-256.png"))
    return *image;
  return disc_image(64, 64, 4, 4, 60, 60, {212, 175, 55, 255});
}

Image crest_image() {
  if (auto image =
          packed_image("velkarn-crest.png", source_dir() / "desktop" / "app" / "velkarn-crest.png"))
    return *image;
  return disc_image(64, 64, 4, 4, 60, 60, {128, 32, 32, 255});
}

// Catches nothing itself: main_ turns a std::exception into exit status 1, and calls this before
// taking the single-instance lock.
void selftest(const fs::path& out) {
  ordered_json report = ordered_json::object();
  report["build"] = stamp::current();
  report["page"] = utf8_length(window::page());
  report["logo"] = icon_image().width > 1;
  report["keys"] = TRUSTED_KEYS.size();
  report["frozen"] = packaged();
  // Written last, so a throw while gathering the values above leaves no new report.
  write_atomic(out, json_line(report));
}

}  // namespace trailvex
