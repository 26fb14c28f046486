// An application context for tests of one window or manager: the names and switches as a test
// sets them, the managers a test hands in, and the application's actions recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/Model/appcontext.h"

namespace kiv::ui::test {

// Stands in for the application delegate: each getter hands back the field a test has filled, and
// the actions are only written down. The names and feature switches are the public fields
// inherited from AppInfo, so a test sets them directly. Create it with std::make_shared: the base
// is enable_shared_from_this, and the windows hold the context weakly, so the test must keep the
// owning pointer for as long as the code under test needs the application.
class FakeAppContext : public AppContext {
 public:
  // Null until a test sets it, as are the manager pointers below, so a test fills just what its
  // subject uses. The included header only forward-declares these classes; a test that makes one
  // needs that class's own header.
  std::shared_ptr<SyncIPC> link;
  std::shared_ptr<AUIPCHandler> auIPC;
  std::shared_ptr<AppUpdateManager> updates;
  std::shared_ptr<SilentAutoUpdateManager> silentUpdates;
  std::shared_ptr<FeedbackManager> feedback;
  // Owned here although the getter gives out a raw pointer; resetting this field can leave a
  // pointer fetched earlier dangling.
  std::shared_ptr<SyncCleanupManager> syncCleanup;
  std::shared_ptr<FTUXManager> ftux;
  std::shared_ptr<HideUnhideManager> hideUnhide;
  std::shared_ptr<VolumeManager> volumes;
  std::shared_ptr<VolumeSelectionManager> volumeSelection;
  std::shared_ptr<MoveToDefaultLocationManager> moveToDefaultLocation;
  std::shared_ptr<PreferencesManager> preferences;
  std::shared_ptr<AXCenterManager> axCenter;
  std::shared_ptr<KnownFolderRedirectionManager> knownFolders;
  std::shared_ptr<kiv::platform::ui::StatusItem> item;
  // makeGearMenu() returns this same object at every call, so what one caller changes in the menu
  // is still there for the next.
  std::shared_ptr<kiv::platform::ui::Menu> gearMenu;
  std::shared_ptr<PopoverNotificationManager> popovers;
  std::shared_ptr<PromptManager> prompts;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<kiv::platform::ui::MenuItem> itemMenu;
  // The actions asked for, in order: "quit <reason>", "update <point of view>", "transfers",
  // "reveal root", "update success", "update success handled", "silent update duration".
  std::vector<std::string> actions;

  // Returns a reference to the field, not a copy: a test that replaces the pointer later is seen
  // through references already taken. The other getters that return a const reference behave the
  // same way.
  const std::shared_ptr<SyncIPC>& syncIPC() const override { return link; }
  const std::shared_ptr<AUIPCHandler>& auIPCHandler() const override { return auIPC; }
  const std::shared_ptr<AppUpdateManager>& appUpdateManager() const override { return updates; }
  const std::shared_ptr<SilentAutoUpdateManager>& silentAutoUpdateManager() const override {
    return silentUpdates;
  }
  const std::shared_ptr<FeedbackManager>& feedbackManager() const override { return feedback; }
  SyncCleanupManager* syncCleanupManager() override { return syncCleanup.get(); }
  const std::shared_ptr<FTUXManager>& ftuxManager() const override { return ftux; }
  const std::shared_ptr<HideUnhideManager>& hideUnhideManager() const override { return hideUnhide; }
  const std::shared_ptr<VolumeManager>& volumeManager() const override { return volumes; }
  const std::shared_ptr<VolumeSelectionManager>& volumeSelectionManager() const override {
    return volumeSelection;
  }
  const std::shared_ptr<MoveToDefaultLocationManager>& moveToDefaultLocationManager() const override {
    return moveToDefaultLocation;
  }
  const std::shared_ptr<PreferencesManager>& preferencesManager() const override { return preferences; }
  const std::shared_ptr<AXCenterManager>& axCenterManager() const override { return axCenter; }
  const std::shared_ptr<KnownFolderRedirectionManager>& knownFolderRedirectionManager() const override {
    return knownFolders;
  }
  std::shared_ptr<kiv::platform::ui::StatusItem> statusItem() const override { return item; }
  std::shared_ptr<kiv::platform::ui::Menu> makeGearMenu() override { return gearMenu; }
  const std::shared_ptr<PopoverNotificationManager>& popoverNotificationManager() const override {
    return popovers;
  }
  const std::shared_ptr<PromptManager>& promptManager() const override { return prompts; }
  const std::shared_ptr<NotificationManager>& notificationManager() const override { return notifications; }
  std::shared_ptr<kiv::platform::ui::MenuItem> itemMenuGroup() const override { return itemMenu; }

  // Reports success without ending anything, so the code after a quit request still runs in the
  // test. Reason 3 is recorded as "quit 3".
  bool disconnectFromEngineAndQuit(std::int32_t reason) override {
    actions.push_back("quit " + std::to_string(reason));
    return true;
  }
  void quitToUpdate(const std::string& pointOfView) override { actions.push_back("update " + pointOfView); }
  // Records the call but leaves displayUpdateSuccess as it was; a test that needs the flag on or
  // off sets the field itself.
  void setDisplayUpdateSuccess() override { actions.push_back("update success"); }
  void resetDisplayUpdateSuccess() override { actions.push_back("update success handled"); }
  void sendMetricForSilentAutoUpdateDuration() override { actions.push_back("silent update duration"); }
  // Fixed at true, which is also what the interface promises when the sync application gives no
  // answer. A test of the false case overrides this in a class of its own.
  bool hasActiveOnDemandDownloads() override { return true; }
  bool hasOpenIWorkSessions() override { return true; }
  std::string getKivWebappURL() override { return "https://www.kiv.com/"; }
  void showTransfers() override { actions.push_back("transfers"); }
  void openKivFolderInFinder() override { actions.push_back("reveal root"); }
};

}  // namespace kiv::ui::test
