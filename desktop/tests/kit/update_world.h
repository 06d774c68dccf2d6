// The world of an update-pass test: a temporary folder holding a folder build source
// (<dir>/source), a game client and the player's data (<dir>/data), and an update pass over
// them that trusts the test keys and asks a switchable answer whether the game runs.
// Header only: the tests that use it link the service unit.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "kit/builds.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "service.h"

namespace trailvex::testing {

struct UpdateWorld {
  TempDir dir;
  GameClient client{dir.path()};
  fs::path source = dir / "source";
  // Whether the game runs, as the update pass asks it; false until a test sets it.
  std::shared_ptr<std::atomic<bool>> game_on = std::make_shared<std::atomic<bool>>(false);
  SharedSettings settings{[&] {
    Settings s;
    s.source = (dir / "source").string();
    s.game = client.game().string();
    s.path = dir / "data" / "companion.json";
    return s;
  }()};
  Updater updater{settings,     test_keys(), [on = game_on] { return on->load(); },
                  std::nullopt, nullptr,     nullptr};
};

}  // namespace trailvex::testing
