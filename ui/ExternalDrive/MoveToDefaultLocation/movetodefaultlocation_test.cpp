// The move back to the default location: what the window says with and without the drive and the
// names, what Continue asks of a stand-in sync application, and a window the user cannot close.
#include <gtest/gtest.h>

#include "platform/ui/core/application.h"
#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationmanager.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumetestsupport.h"

namespace kiv::ui::test {
namespace {

namespace kpui = kiv::platform::ui;

// The two volumes the tests write themselves; start() counts these and ignores whatever else the
// manager lists.
constexpr char kBackBoot[] = "E0000000-0000-0000-0000-00000000000E";
constexpr char kBackDrive[] = "5A5A5A5A-0000-4000-8000-00000000005A";

class MoveBack : public VolumeModelFixture {
 protected:
  // Waits until `listed` of the two known volumes have appeared before building the owner, because
  // the manager may pick up the table some time after it is created.
  void start(const std::vector<nlohmann::json>& table, std::size_t listed) {
    writeTable(table);
    manager = VolumeManager::create(environment());
    ASSERT_TRUE(drainUntil([&] {
      std::size_t ours = 0;
      for (const auto& v : manager->volumes()) {
        // Each comparison adds 0 or 1, so with both volumes listed the count is 2.
        ours += v.uuid() == volumeUUID(kBackBoot) || v.uuid() == volumeUUID(kBackDrive);
      }
      return ours == listed;
    }));
    // Reads the fixture's link at every call, which lets a test connect after a view has been
    // built.
    owner = std::make_shared<MoveToDefaultLocationManager>(manager, [this] { return link; });
  }
  std::vector<std::string> sent() { return stand.sent(); }
  // A failed ASSERT leaves this helper but not the calling test, which carries on with its next
  // line.
  static void press(const kpui::Node& tree, const std::string& id) {
    const kpui::Node* control = tree.find(id);
    ASSERT_NE(control, nullptr) << id;
    ASSERT_EQ(control->actions.count("click"), 1u) << id;
    control->actions.at("click")();
  }
  // A missing node gives a marker holding its id, so the comparison fails with a readable message
  // instead of following a null pointer.
  static std::string text(const kpui::Node& tree, const std::string& id) {
    const kpui::Node* found = tree.find(id);
    return found == nullptr ? "(no " + id + ")" : found->props.at("text");
  }

  StorageSyncApp stand;
  // Bound to a member of `stand`, which must therefore be declared before it.
  std::shared_ptr<UIToSyncConnection>& client = stand.client;
  std::shared_ptr<UIToSyncConnection> link;
  std::shared_ptr<MoveToDefaultLocationManager> owner;
};

TEST_F(MoveBack, NamesAndPreservingFollowTheDriveAsTheWindowWasBuilt) {
  // Nothing known: the fallback names, "/" and nothing to preserve.
  configureDrive(kBackDrive, std::nullopt);
  start({}, 0);
  auto view = owner->createMoveToDefaultLocationView();
  EXPECT_EQ(view.defaultLocationName, "Default Location");
  EXPECT_EQ(view.externalDriveName, "External Drive");
  EXPECT_EQ(view.defaultLocationPath, std::filesystem::path("/"));
  EXPECT_FALSE(view.isExternalDriveConnected);
  kpui::Node tree = view.body();
  EXPECT_EQ(text(tree, "MoveToDefaultLocationTitle"), "Moving Kiv folder from External Drive");
  EXPECT_EQ(text(tree, "MoveToDefaultLocationItemRowTitle"), "Default Location");
  EXPECT_EQ(tree.find("MoveToDefaultLocationPreserveUnsyncedContentToggle"), nullptr);
  EXPECT_EQ(text(tree, "MoveToDefaultLocationFilesNotUploadedText"),
            "Files that have not been uploaded won't be moved to the new location.");
  // Without a link Continue does nothing; with one it asks for the default location, keeping
  // nothing, even once the drive is connected.
  press(tree, "MoveToDefaultLocationContinueButton");
  // The view and its tree were built while the link was null. They are kept on purpose, to show
  // that the client is looked up at the press, not when the view is built.
  link = client;
  auto boot = tableVolume(kBackBoot, "Macintosh HD", "/");
  boot["internal"] = true;
  writeTable({boot, tableVolume(kBackDrive, "Backup", home.home().string())});
  // Waits for the mount and the boot volume's name together, since the view built next reads both.
  ASSERT_TRUE(drainUntil(
      [&] { return manager->isConfiguredVolumeMounted() && manager->getVolumeName(volumeUUID(kBackBoot)); }));
  // The toggle's value is still true, but this view recorded the drive as not connected, so true
  // and false give false. The single entry below also proves that the earlier press without a link
  // sent nothing. The empty quotes stand for the absent volume.
  press(tree, "MoveToDefaultLocationContinueButton");
  EXPECT_EQ(sent(), std::vector<std::string>{"mountVolumeChanged '' false"});

  // Built afresh with the drive connected: its names, the toggle on; each press sends again.
  view = owner->createMoveToDefaultLocationView();
  EXPECT_EQ(view.defaultLocationName, "Macintosh HD");
  EXPECT_EQ(view.externalDriveName, "Backup");
  EXPECT_TRUE(view.isExternalDriveConnected);
  tree = view.body();
  EXPECT_EQ(text(tree, "MoveToDefaultLocationTitle"), "Moving Kiv folder from Backup");
  EXPECT_EQ(
      text(tree, "MoveToDefaultLocationMessage"),
      "Your admin has disabled the ability to change the Kiv folder location. File downloads will resume "
      "once the Kiv folder is set to the default location.");
  EXPECT_EQ(tree.find("MoveToDefaultLocationPreserveUnsyncedContentToggle")->props.at("state"), "on");
  // Connected and toggle on, so this press sends true.
  press(tree, "MoveToDefaultLocationContinueButton");
  press(tree, "MoveToDefaultLocationPreserveUnsyncedContentToggle");
  // A tree keeps the properties it was drawn with, so the new state shows only in a fresh one. The
  // view is the same, and its toggle value is shared with the button's copy.
  tree = view.body();
  EXPECT_EQ(tree.find("MoveToDefaultLocationPreserveUnsyncedContentToggle")->props.at("state"), "off");
  press(tree, "MoveToDefaultLocationContinueButton");
  // The list is cumulative: false from the old view, true with the toggle on, false after it was
  // switched off.
  EXPECT_EQ(sent(), (std::vector<std::string>{"mountVolumeChanged '' false", "mountVolumeChanged '' true",
                                              "mountVolumeChanged '' false"}));
}

TEST_F(MoveBack, TheWindowHasNoCloseButtonAndIsBuiltOnce) {
  configureDrive(kBackDrive, "Backup");
  start({tableVolume(kBackDrive, "Backup", home.home().string())}, 1);
  owner->createAndShowMoveToDefaultLocationWindow();
  const auto window = owner->windowController();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->identifier(), "MoveToDefaultLocationWindow");
  EXPECT_EQ(window->title(), "Kiv");
  EXPECT_TRUE(window->isVisible());
  // Masking with both flags gives zero only if neither is set.
  EXPECT_EQ(window->styleMask() & (kpui::Window::kClosable | kpui::Window::kResizable), 0u);
  // The click reports false because the window offers no close control under that name.
  EXPECT_FALSE(kpui::Application::shared().click("window.close.MoveToDefaultLocationWindow"));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->content().find("MoveToDefaultLocationContinueButton")->props.at("keyboardShortcut"),
            "return");
  // Should it close after all, the owner lets it go and the next one is built anew.
  window->close();
  // close() on the window itself works without the closable style, so this path can still be
  // reached from code.
  EXPECT_FALSE(owner->windowController());
}

}  // namespace
}  // namespace kiv::ui::test
