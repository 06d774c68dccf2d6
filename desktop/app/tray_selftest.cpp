// The app's images and the self-test report of the packaged app.
#include "release.h"
#include "tray.h"
#include "tray_testing.h"

namespace trailvex {

// An image that does not load is no error here: the empty result falls through to a drawn disc.
Image icon_image() {
  fs::path file = bundled("TrailvexLogo-256.png",
                          source_dir() / "assets" / "branding" / "TrailvexLogo-256.png");
  if (auto image = load_image(file)) return *image;
  return disc_image(64, 64, 4, 4, 60, 60, {212, 175, 55, 255});
}

Image crest_image() {
  fs::path file =
      bundled("velkarn-crest.png", source_dir() / "desktop" / "app" / "velkarn-crest.png");
  if (auto image = load_image(file)) return *image;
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
