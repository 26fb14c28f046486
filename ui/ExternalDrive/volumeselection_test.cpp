// Moving the drive to another volume: the change request with its access check and recorded name,
// the storage-location window's rules and bookmarks, against a stand-in sync application on a
// real socket and the volume table playing the disks.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/bookmark.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/openpanel.h"
#include "platform/ui/core/workspace.h"
#include "ui/ExternalDrive/Views/volumepickerview.h"
#include "ui/ExternalDrive/Views/volumeselectionview.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionchangelocationhandler.h"
#include "ui/ExternalDrive/volumetestsupport.h"

namespace kiv::ui::test {
namespace {

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;
using Result = VolumeSelectionChangeLocationHandler::Result;

constexpr char kMoveBoot[] = "F0000000-0000-0000-0000-00000000000F";
constexpr char kMoveBackup[] = "0B7C1E52-1D5E-4C8E-9C55-2F1E6C1D2A10";
constexpr char kMoveStick[] = "2C3D4E5F-0000-4000-8000-000000000002";
constexpr char kMoveGone[] = "3D4E5F60-0000-4000-8000-000000000003";

class StorageLocation : public VolumeModelFixture {
 protected:
  ~StorageLocation() override { drainApplication(); }

  fs::path mountPoint(const std::string& name) {
    const auto path = home.home() / "Volumes" / name;
    fs::create_directories(path);
    return path;
  }
  // The boot volume, an eligible drive and one that is not APFS.
  void start() {
    auto boot = tableVolume(kMoveBoot, "Macintosh HD", "/");
    boot["internal"] = true;
    auto stick = tableVolume(kMoveStick, "Stick", mountPoint("Stick").string());
    stick["unsupportedReasons"] = {"nonAPFS"};
    writeTable({boot, tableVolume(kMoveBackup, "Backup", mountPoint("Backup").string()), stick});
    manager = VolumeManager::create(environment());
    // The machine's own disks may be offered too; these three must be.
    ASSERT_TRUE(drainUntil([&] {
      int ours = 0;
      for (const auto& v : manager->getBrowsableVolumes()) {
        ours += v.uuid() == volumeUUID(kMoveBoot) || v.uuid() == volumeUUID(kMoveBackup) ||
                v.uuid() == volumeUUID(kMoveStick);
      }
      return ours == 3;
    }));
  }
  // What the stand-in received of the storage requests, once the one-way messages before a
  // two-way call are in.
  std::vector<std::string> sent() { return stand.sent(); }
  static std::optional<std::string> storedName() {
    return desktopSuite()->string("preferences/mac_external_drive_volume_name");
  }

  // The open panel's part of the user, for the next panel: confirms a path (cancels when empty) and
  // records what the panel showed; none shown records null.
  void answerPanel(const std::string& answer) {
    kpui::Application::shared().performOnMain([this, answer] {
      auto panel = kpui::OpenPanel::current();
      panels.push_back(panel ? panel->toJson() : nlohmann::json());
      if (panel && answer.empty()) {
        panel->cancel();
      } else if (panel) {
        panel->choose(answer, true);
      }
    });
  }
  // Runs what is queued for the application's main thread.
  static void drainApplication() {
    auto& loop = kpui::Application::shared().mainLoop();
    loop.stop();
    loop.run();
  }
  static const kpui::Node* node(const kpui::Node& tree, const std::string& id) { return tree.find(id); }
  static std::string prop(const kpui::Node& tree, const std::string& id, const std::string& name) {
    const kpui::Node* found = tree.find(id);
    if (found == nullptr) {
      return "(no " + id + ")";
    }
    const auto it = found->props.find(name);
    return it == found->props.end() ? "" : it->second;
  }

  StorageSyncApp stand;
  std::shared_ptr<UIToSyncConnection>& client = stand.client;
  std::vector<nlohmann::json> panels;
};

TEST_F(StorageLocation, ChangeRequestsAccessRecordsTheNameAndPutsItBackWhenNotSent) {
  const std::string backupRequest = std::string("mountVolumeChanged '") + kMoveBackup + "' true";
  const struct Case {
    const char* what;
    std::optional<std::string> configured;  // the configured external drive, named "Old"
    std::optional<std::string> select;      // nothing: no selection
    bool grant;
    enum { connected, none, broken } link;
    Result result;
    bool asked;
    std::optional<std::string> nameAfter;
    std::vector<std::string> sent;
  } cases[] = {
      {"to the drive",
       std::nullopt,
       kMoveBackup,
       true,
       Case::connected,
       Result::sent,
       true,
       "Backup",
       {backupRequest}},
      {"access refused",
       std::nullopt,
       kMoveBackup,
       false,
       Case::connected,
       Result::accessNotGranted,
       true,
       std::nullopt,
       {}},
      {"nothing selected",
       std::nullopt,
       std::nullopt,
       true,
       Case::connected,
       Result::failed,
       false,
       std::nullopt,
       {}},
      {"selected drive not connected",
       kMoveGone,
       kMoveGone,
       true,
       Case::connected,
       Result::failed,
       false,
       "Old",
       {}},
      // Back to the boot volume from a drive that is not connected: nothing to preserve from it.
      {"back to the boot volume",
       kMoveGone,
       kMoveBoot,
       true,
       Case::connected,
       Result::sent,
       false,
       std::nullopt,
       {"mountVolumeChanged '' false"}},
      {"back from a connected drive",
       kMoveBackup,
       kMoveBoot,
       true,
       Case::connected,
       Result::sent,
       false,
       std::nullopt,
       {"mountVolumeChanged '' true"}},
      // The request did not go out: the configured drive keeps its recorded name.
      {"no link", kMoveGone, kMoveBackup, true, Case::none, Result::failed, true, "Old", {}},
      {"broken link", kMoveGone, kMoveBackup, true, Case::broken, Result::failed, true, "Old", {}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktopSuite()->remove("preferences/mac_external_drive_uuid");
    desktopSuite()->remove("preferences/mac_external_drive_volume_name");
    if (c.configured) {
      configureDrive(*c.configured, "Old");
    }
    manager->setSelectedAndConfiguredVolumeUUID();
    manager->setSelectedVolumeUUID(c.select ? std::optional(volumeUUID(*c.select)) : std::nullopt);
    const auto before = sent().size();
    std::shared_ptr<UIToSyncConnection> link = c.link == Case::none ? nullptr : client;
    if (c.link == Case::broken) {
      link = std::make_shared<UIToSyncConnection>(stand.path);
      link->close();
    }
    bool asked = false;
    const auto result = VolumeSelectionChangeLocationHandler::performChangeLocation(
        *manager, link, true, [&](const fs::path& url, const boost::uuids::uuid& uuid) {
          asked = true;
          EXPECT_EQ(uuid, volumeUUID(kMoveBackup));
          EXPECT_EQ(url, home.home() / "Volumes" / "Backup");
          return c.grant;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(storedName(), c.nameAfter);
    const auto all = sent();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
  }
}

TEST_F(StorageLocation, WindowRulesFollowTheSelectionTheDriveAndRedirection) {
  start();
  auto view = VolumeSelectionView::create(
      manager, {{}, [this] { return client; }, [] { return std::string("https://help.example.com"); }, {}});
  const std::string button = "VolumeSelectionChangeLocationButton";

  // The boot volume holds the drive: it is selected, and choosing it again changes nothing.
  kpui::Node tree = view->body();
  EXPECT_EQ(prop(tree, "VolumePickerRow_" + uuidString(volumeUUID(kMoveBoot)), "state"), "on");
  EXPECT_EQ(prop(tree, button, "disabled"), "true");
  EXPECT_EQ(prop(tree, "VolumeSelectionPreserveUnsyncedContentToggle", "state"), "on");
  EXPECT_EQ(node(tree, "VolumeSelectionKnownFolderRedirectionErrorBanner"), nullptr);
  EXPECT_EQ(node(tree, "NoExternalDrivesText"), nullptr);
  EXPECT_EQ(prop(tree, button, "keyboardShortcut"), "return");
  EXPECT_EQ(
      prop(tree, "VolumeSelectionInstruction", "text"),
      "macOS may ask you for permission to enable syncing to selected drive. Select the drive and click "
      "Grant Access.");
  // The drive that is not APFS says so, dimmed, and cannot be chosen.
  const std::string stick = uuidString(volumeUUID(kMoveStick));
  EXPECT_EQ(prop(tree, "VolumeRowReason_" + stick, "text"), "This drive is not formatted as APFS.");
  EXPECT_EQ(prop(tree, "VolumePickerRow_" + stick, "disabled"), "true");
  EXPECT_EQ(node(tree, "VolumeRowReason_" + uuidString(volumeUUID(kMoveBackup))), nullptr);

  // Learn More opens the help article of the window's own help site in the browser.
  tree.find("VolumeSelectionLearnMoreButton")->actions.at("click")();
  const auto opened = kpui::Workspace::records();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back()["url"], "https://help.example.com/hc/articles/48656376839699");

  manager->setSelectedVolumeUUID(volumeUUID(kMoveBackup));
  tree = view->body();
  EXPECT_EQ(prop(tree, button, "disabled"), "");
  EXPECT_EQ(prop(tree, "VolumePickerRow_" + uuidString(volumeUUID(kMoveBoot)), "state"), "off");
  EXPECT_EQ(prop(tree, "VolumePickerRow_" + uuidString(volumeUUID(kMoveBackup)), "state"), "on");
  EXPECT_EQ(prop(tree, "VolumeRow_" + uuidString(volumeUUID(kMoveBackup)), "highlightWidth"), "436");

  // With Desktop and Documents redirected only the boot volume may be chosen, whatever is selected.
  manager->setKnownFolderRedirectionActive(true);
  tree = view->body();
  EXPECT_NE(node(tree, "VolumeSelectionKnownFolderRedirectionErrorBanner"), nullptr);
  EXPECT_EQ(prop(tree, button, "disabled"), "true");
  configureDrive(kMoveBackup, "Backup");
  manager->setSelectedAndConfiguredVolumeUUID();
  manager->setSelectedVolumeUUID(volumeUUID(kMoveBoot));
  EXPECT_EQ(prop(view->body(), button, "disabled"), "");
  manager->setKnownFolderRedirectionActive(false);

  // A configured drive that is not connected: nothing can be preserved from it.
  configureDrive(kMoveGone, "Travel");
  manager->setSelectedAndConfiguredVolumeUUID();
  tree = view->body();
  EXPECT_EQ(node(tree, "VolumeSelectionPreserveUnsyncedContentToggle"), nullptr);
  EXPECT_EQ(prop(tree, "VolumeSelectionFilesNotUploadedText", "text"),
            "Files that have not been uploaded won't be moved to the new location.");
  const std::string gone = uuidString(volumeUUID(kMoveGone));
  EXPECT_EQ(prop(tree, "VolumeRowReason_" + gone, "text"), "This drive is not connected.");
  EXPECT_EQ(prop(tree, "VolumePickerRow_" + gone, "disabled"), "true");
}

TEST_F(StorageLocation, ChangeLocationAsksForAccessOnceAndKeepsTheBookmark) {
  start();
  auto view = VolumeSelectionView::create(manager, {{}, [this] { return client; }, {}, {}});
  const fs::path backup = home.home() / "Volumes" / "Backup";
  const fs::path file = manager->getBookmarkPath(volumeUUID(kMoveBackup));
  EXPECT_EQ(file.filename(), std::string("external_drive_bookmark_") + kMoveBackup + ".data");
  manager->setSelectedVolumeUUID(volumeUUID(kMoveBackup));
  const auto press = [&] {
    kpui::Node tree = view->body();
    const kpui::Node* button = tree.find("VolumeSelectionChangeLocationButton");
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(button->actions.count("click"), 1u) << "Change Location is disabled";
    button->actions.at("click")();
  };

  // Cancelled in the panel: nothing is sent and the button is enabled again.
  answerPanel("");
  press();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0]["prompt"], "Grant Access");
  EXPECT_EQ(panels[0]["directory"], backup.string());
  EXPECT_EQ(panels[0]["canChooseFiles"], false);
  EXPECT_FALSE(view->isChangeLocationInProgress());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(sent().empty());

  // Confirmed: the bookmark of the drive's folder is saved under its UUID and the move requested;
  // the button stays disabled.
  answerPanel(backup.string());
  press();
  ASSERT_EQ(panels.size(), 2u);
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto resolved = kp::url::resolve(data, platform::volumes::volumeUUIDAt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, backup);
  EXPECT_FALSE(resolved->stale);
  EXPECT_TRUE(view->isChangeLocationInProgress());
  EXPECT_EQ(prop(view->body(), "VolumeSelectionChangeLocationButton", "disabled"), "true");
  EXPECT_EQ(sent(), std::vector<std::string>{std::string("mountVolumeChanged '") + kMoveBackup + "' true"});
  EXPECT_EQ(storedName(), "Backup");

  // A valid bookmark of the mount path: no panel (its answer finds none).
  answerPanel("");
  EXPECT_TRUE(view->ensureSecurityScopedAccess(backup, volumeUUID(kMoveBackup)));
  drainApplication();
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_TRUE(panels[2].is_null());

  // A folder other than the drive's root confirmed: kept under the drive's UUID, and asked again
  // at the next check.
  fs::create_directories(backup / "Inner");
  fs::remove(file);
  answerPanel((backup / "Inner").string());
  EXPECT_TRUE(view->ensureSecurityScopedAccess(backup, volumeUUID(kMoveBackup)));
  answerPanel("");
  EXPECT_FALSE(view->ensureSecurityScopedAccess(backup, volumeUUID(kMoveBackup)));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(panels.size(), 5u);
  EXPECT_FALSE(panels[3].is_null());
  EXPECT_FALSE(panels[4].is_null());

  // Stale (made on another volume at that place) or unreadable: deleted, and the panel comes.
  for (const std::string& data : {kp::url::bookmark(backup, kMoveStick), std::string("garbage")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    answerPanel("");
    EXPECT_FALSE(view->ensureSecurityScopedAccess(backup, volumeUUID(kMoveBackup)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(panels.back().is_null());
  }
}

// Only the table's volumes reach the manager here, so that the machine's own disks do not count.
TEST_F(StorageLocation, TheNoteShowsWhenOnlyTheDefaultLocationIsOffered) {
  auto env = environment();
  env.createVolumeEventListener = [](VolumeEventListener::Callback appeared,
                                     VolumeEventListener::Callback disappeared,
                                     VolumeEventListener::Callback changed) {
    const auto ours = [](VolumeEventListener::Callback callback) -> VolumeEventListener::Callback {
      return [callback](const VolumeInfo& v) {
        if (v.uuid() == volumeUUID(kMoveBoot) || v.uuid() == volumeUUID(kMoveBackup)) {
          callback(v);
        }
      };
    };
    return std::make_unique<VolumeEventListener>(ours(appeared), ours(disappeared), ours(changed),
                                                 std::nullopt);
  };
  const auto note = [&] { return VolumePickerView{manager}.body().find("NoExternalDrivesText") != nullptr; };
  manager = VolumeManager::create(env);
  settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(manager->getBrowsableVolumes().empty());
  EXPECT_FALSE(note());

  auto boot = tableVolume(kMoveBoot, "Macintosh HD", "/");
  boot["internal"] = true;
  writeTable({boot});
  ASSERT_TRUE(drainUntil([&] { return manager->getBrowsableVolumes().size() == 1; }));
  EXPECT_TRUE(VolumePickerView{manager}.isOnlyDefaultVolumeVisible());
  EXPECT_TRUE(note());

  writeTable({boot, tableVolume(kMoveBackup, "Backup", mountPoint("Backup").string())});
  ASSERT_TRUE(drainUntil([&] { return manager->getBrowsableVolumes().size() == 2; }));
  EXPECT_FALSE(note());
}

TEST(VolumeIcons, MountedVolumesShowTheirOwnIconOthersTheGenericOne) {
  kiv::test::ScopedHome home;
  const auto icon = VolumeIconView{fs::path("/Volumes/Backup"), true}.body();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->props.at("iconForFile"), "/Volumes/Backup");
  EXPECT_EQ(icon->props.at("opacity"), "0.5");
  EXPECT_EQ(icon->props.at("accessibilityHidden"), "true");
  // Without the system's icon file the generic icon shows nothing.
  EXPECT_FALSE((VolumeIconView{std::nullopt, false}.body()));
  EXPECT_EQ(InternalVolumeIconView{48}.body().props.at("iconForFile"), "/");

  const auto folder = kp::sysPath("/System/Library/Extensions/IOStorageFamily.kext/Contents/Resources");
  fs::create_directories(folder);
  std::ofstream(folder / "External.icns") << "icns";
  std::ofstream(folder / "Internal.icns") << "icns";
  const auto generic = VolumeIconView{std::nullopt, false}.body();
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->props.at("file"), (folder / "External.icns").string());
  const auto internal = InternalVolumeIconView{48}.body();
  EXPECT_EQ(internal.props.at("file"), (folder / "Internal.icns").string());
  EXPECT_EQ(internal.props.at("width"), "48");
}

}  // namespace
}  // namespace kiv::ui::test
