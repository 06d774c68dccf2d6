// The window's place kept between runs: what is saved comes back, and a file that holds no
// sane place (hand-edited, from another program, cut short) gives the default place instead.
#include <gtest/gtest.h>

#include "kit/temp_dir.h"
#include "window.h"

namespace trailvex {
namespace {

using testing::TempDir;

TEST(WindowPlace, SavedPlacesComeBack) {
  TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  EXPECT_EQ(window_place_file(), data_dir() / "window.json");
  EXPECT_FALSE(load_window_place(window_place_file())) << "nothing saved yet";
  for (const WindowPlace& place : {WindowPlace{0, 0, 360, 420}, WindowPlace{-1366, -20, 1366, 768},
                                   WindowPlace{2560, 1400, 400, 540}}) {
    save_window_place(window_place_file(), place);
    EXPECT_EQ(load_window_place(window_place_file()), place);
  }
  EXPECT_EQ(testing::read_text(window_place_file()),
            "{\"x\": 2560, \"y\": 1400, \"width\": 400, \"height\": 540}\n");
}

TEST(WindowPlace, AFileWithoutASanePlaceGivesNone) {
  const char* files[] = {
      "",
      "{\"x\": 1, \"y\": 2, \"width\": 400",                    // cut short
      "[1, 2, 400, 540]",                                       // not an object
      "{\"x\": 1, \"y\": 2, \"width\": 400}",                   // a side missing
      "{\"x\": 1, \"y\": 2, \"width\": 359, \"height\": 540}",  // under the least
      "{\"x\": 1, \"y\": 2, \"width\": 400, \"height\": 419}",
      "{\"x\": 1, \"y\": 2, \"width\": 16385, \"height\": 540}",  // no such screen
      "{\"x\": 99999999, \"y\": 2, \"width\": 400, \"height\": 540}",
      "{\"x\": 1.5, \"y\": 2, \"width\": 400, \"height\": 540}",          // not whole
      "{\"x\": \"1\", \"y\": 2, \"width\": 400, \"height\": 540}",        // text
      "{\"x\": 1, \"y\": 2, \"width\": 4000000000000, \"height\": 540}",  // past an int
  };
  TempDir dir;
  const fs::path file = dir / "window.json";
  for (const char* text : files) {
    SCOPED_TRACE(text);
    testing::write_text(file, text);
    EXPECT_FALSE(load_window_place(file));
  }
  fs::remove(file);
  fs::create_directories(file);  // a folder by that name
  EXPECT_FALSE(load_window_place(file));
}

}  // namespace
}  // namespace trailvex
