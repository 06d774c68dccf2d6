// A D-Bus session bus of a test's own: a dbus-daemon child process run from a configuration
// of ours whose only service folder is a private one, so no service the machine has installed
// (a desktop's notification daemon, a keyring, a tray) is started on it, and a stand-in
// service a test puts on it gets its name. Linux only (the GTK shell's tests).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace trailvex::testing {

class SessionBus {
 public:
  enum class Services {
    OWN,      // only the service files in services() (empty unless a test writes one)
    MACHINE,  // the machine's own session services (dbus-daemon --session), for a test that
              // shows what OWN keeps out
  };
  // `daemon_env`: variables set for the daemon alone (the folders it would look in).
  // Throws std::runtime_error when the daemon does not start.
  explicit SessionBus(Services kind = Services::OWN,
                      const std::map<std::string, std::string>& daemon_env = {});
  // Stops the daemon. A connection of this process's own to it closes; one that exits the
  // process when its bus goes (GIO's shared session bus) must be told not to first.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The address clients connect to, as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& address() const { return address_; }
  // The bus's own service folder.
  std::filesystem::path services() const { return folder_ / "services"; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace trailvex::testing
