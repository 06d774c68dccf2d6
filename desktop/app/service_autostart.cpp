// The first-start default of start at login.
#include "service.h"

namespace trailvex {

void start_with_windows_by_default(SharedSettings& settings, bool packaged,
                                   const StartAtLoginSetter& setter) {
  if (!packaged || settings.get().autostart_set) return;
  // The flag is set only after the setter returns, so a setter that throws leaves it unset for
  // another try.
  setter(true);
  settings.update([](Settings& s) { s.autostart_set = true; });
}

void start_with_windows_by_default(Settings& settings, bool packaged,
                                   const StartAtLoginSetter& setter) {
  if (!packaged || settings.autostart_set) return;
  setter(true);
  // Saving a copy first means a save that throws leaves the caller's settings unchanged.
  Settings applied = settings;
  applied.autostart_set = true;
  applied.save();
  settings = applied;
}

}  // namespace trailvex
