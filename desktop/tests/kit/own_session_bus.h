// A session bus of the test program's own for all of its tests, for the GTK shell's tests
// (header only: it needs GIO, which only they link). GIO and libnotify connect to the session
// bus once per process, so the bus is made before the first test and kept to the end; on a
// desktop's bus, or one that starts the machine's notification daemon on the first notice, a
// stand-in service of a test could not take its name and the app's notices would reach the
// desktop. Register it once per program:
//   [[maybe_unused]] auto* const OWN_BUS = ::testing::AddGlobalTestEnvironment(new OwnSessionBus);
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kit/session_bus.h"

namespace trailvex::testing {

class OwnSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>();
    // Child processes (the app under test) inherit both.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // Nothing here reads the accessibility tree, and this bus starts no accessibility bus for
    // GTK's bridge to look for.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override {
    // The shared connection would end the process when its bus goes.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    bus_.reset();
  }

 private:
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace trailvex::testing
