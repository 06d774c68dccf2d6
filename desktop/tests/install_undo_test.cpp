// Removing an installed addon from AddOns and putting it back, on real folders: only the
// folders the record names move, nothing else in AddOns is touched, the put-back gives back
// the very same folders, and a rename failing part way leaves every folder where it was.
#include <gtest/gtest.h>

#include "install.h"
#include "install_testing.h"
#include "kit/checks.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "disk_testing.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::DiskOp;
using testing::FaultDisk;
using testing::GameClient;
using testing::make_build;
using testing::TempDir;
using testing::tree_hash;
using testing::write_text;

const std::map<std::string, std::string> B1 = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 1"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
};
const auto error_of = testing::message_of<Error>;

// b1 installed, with the player's own file in it; beside it another addon and a folder of an
// old name of the package that b1's record does not name (put there by hand).
struct Removal : ::testing::Test {
  TempDir dir;
  GameClient client{dir.path()};
  std::string others, old_name, installed_copy;
  void SetUp() override {
    Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
    installer::install(client.game(), b1.typed(), b1.files);
    client.add({{"Trailvex/my-notes.txt", "mine"},
                {"OtherAddon/OtherAddon.toc", "other"},
                {"TolvaneCoachNext/TolvaneCoachNext.toc", "by hand"}});
    others = tree_hash(client.addons() / "OtherAddon");
    old_name = tree_hash(client.addons() / "TolvaneCoachNext");
    installed_copy =
        tree_hash(client.addons() / "Trailvex") + tree_hash(client.addons() / "Trailvex_Mail");
  }
  std::string package_copy() {
    return tree_hash(client.addons() / "Trailvex") + tree_hash(client.addons() / "Trailvex_Mail");
  }
};

TEST_F(Removal, MovesOnlyTheRecordsFoldersAndPutBackGivesThemBackWhole) {
  installer::remove(client.game(), "tolvane-coach");
  EXPECT_FALSE(fs::exists(client.addons() / "Trailvex"));
  EXPECT_FALSE(fs::exists(client.addons() / "Trailvex_Mail"));
  EXPECT_FALSE(installed(client.game(), "tolvane-coach")) << "nothing is recorded as installed";
  EXPECT_EQ(tree_hash(client.addons() / "OtherAddon"), others);
  EXPECT_EQ(tree_hash(client.addons() / "TolvaneCoachNext"), old_name)
      << "a folder the record does not name stays";
  ASSERT_TRUE(installer::kept(client.game(), "tolvane-coach"));
  EXPECT_EQ(installer::kept(client.game(), "tolvane-coach")->build, "b1");
  EXPECT_FALSE(fs::exists(client.state() / "swap.json"));
  EXPECT_FALSE(fs::exists(client.state() / "staging"));
  EXPECT_EQ(error_of([&] { installer::remove(client.game(), "tolvane-coach"); }),
            "Trailvex has no install of this addon to remove.");

  EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
  EXPECT_EQ(package_copy(), installed_copy) << "the player's own file came back too";
  EXPECT_EQ(tree_hash(client.addons() / "TolvaneCoachNext"), old_name);
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->build, "b1");
  EXPECT_FALSE(installer::kept(client.game(), "tolvane-coach"));
  EXPECT_EQ(error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "there is no earlier copy to go back to");
}

TEST_F(Removal, PutBackOverAFolderThatIsThereAgainChangesNothing) {
  installer::remove(client.game(), "tolvane-coach");
  client.add({{"Trailvex_Mail/Trailvex_Mail.toc", "the player's own"}});
  const std::string before = tree_hash(client.game());
  EXPECT_EQ(error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "there is a folder Trailvex_Mail in AddOns again, so Trailvex did not put its own "
            "copy back over it. Move that folder out of AddOns, then try again.");
  EXPECT_EQ(tree_hash(client.game()), before);
}

TEST_F(Removal, ARenameFailingAtAnyPointLeavesEveryFolderInAddOns) {
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE("rename " + std::to_string(k) + " fails");
    int renames = 0;
    FaultDisk failing([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
      if (op == DiskOp::rename && fs::is_directory(from) && ++renames == k)
        throw fs::filesystem_error("busy", from, std::make_error_code(std::errc::io_error));
    });
    {
      DiskOverride use(failing);
      EXPECT_EQ(error_of([&] { installer::remove(client.game(), "tolvane-coach"); }),
                "The addon's folders were not moved out of AddOns; they are all still in place. "
                "Close anything that has one of its files open, then try again.");
    }
    EXPECT_EQ(package_copy(), installed_copy);
    EXPECT_EQ(installed(client.game(), "tolvane-coach")->build, "b1");
    EXPECT_FALSE(fs::exists(client.state() / "swap.json"));
  }
}

TEST(RemovalFirst, NothingInstalledIsNothingToRemove) {
  TempDir dir;
  GameClient client{dir.path()};
  client.add({{"Trailvex/Trailvex.toc", "by hand"}});
  const std::string before = tree_hash(client.game() / "Interface" / "AddOns");
  EXPECT_EQ(error_of([&] { installer::remove(client.game(), "tolvane-coach"); }),
            "Trailvex has no install of this addon to remove.");
  EXPECT_EQ(tree_hash(client.game() / "Interface" / "AddOns"), before);
}

// The player deleted one of the addon's folders by hand before removing it: what was left
// goes out, Put back is still offered, and it gives back exactly that (the player's own file
// in it too), not a refusal that leaves the folder in the state folder until the next
// install deletes it.
TEST_F(Removal, AnAddonPartlyDeletedByHandIsPutBackAsItWas) {
  fs::remove_all(client.addons() / "Trailvex_Mail");
  const std::string left = tree_hash(client.addons() / "Trailvex");
  installer::remove(client.game(), "tolvane-coach");
  EXPECT_FALSE(fs::exists(client.addons() / "Trailvex"));
  ASSERT_TRUE(installer::kept(client.game(), "tolvane-coach")) << "Put back is offered";
  EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
  EXPECT_EQ(tree_hash(client.addons() / "Trailvex"), left);
  EXPECT_FALSE(fs::exists(client.addons() / "Trailvex_Mail"));
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->build, "b1");
  EXPECT_FALSE(installer::kept(client.game(), "tolvane-coach"));

  // Every folder deleted by hand: nothing went out, so there is nothing to put back.
  fs::remove_all(client.addons() / "Trailvex");
  installer::remove(client.game(), "tolvane-coach");
  EXPECT_FALSE(installer::kept(client.game(), "tolvane-coach"));
  EXPECT_EQ(error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "the earlier copy of Trailvex is gone; reinstall instead");
}

// An update's kept copy with a folder gone is not offered: going back to part of a build would
// leave the addon broken under a hold.
TEST_F(Removal, AnUpdatesKeptCopyWithAFolderGoneIsNotOffered) {
  Build b2 = make_build("b2", {{"Trailvex/core.lua", "core 2"}}, "2026-10-02T00:00:00Z");
  installer::install(client.game(), b2.typed(), b2.files);
  ASSERT_TRUE(installer::kept(client.game(), "tolvane-coach"));
  fs::remove_all(client.state() / "previous" / "Trailvex_Mail");
  EXPECT_FALSE(installer::kept(client.game(), "tolvane-coach"));
  const std::string before = tree_hash(client.game());
  EXPECT_EQ(error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "the earlier copy of Trailvex_Mail is gone; reinstall instead");
  EXPECT_EQ(tree_hash(client.game()), before);
}

}  // namespace
}  // namespace trailvex
