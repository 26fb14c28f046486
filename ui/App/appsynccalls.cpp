// The application's part of the sync application's calls: each reaches the window or manager
// that serves it.
#include "shared/logging/lumlog.h"
#include "ui/App/appdelegate.h"
#include "ui/App/localitemopener.h"
#include "ui/IPC/syncipc.h"
#include "ui/MenuBar/menubarcontroller.h"
#include "ui/Model/syncstrings.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/ProblemItems/problemitems.h"
#include "ui/SyncCleanup/synccleanupmanager.h"

namespace kiv::ui {

std::optional<std::string> AppDelegate::syncApplicationString(std::int32_t id) {
  // The qualification is needed: inside the class the plain name finds this method first, and the
  // call would recurse without end.
  return kiv::ui::syncApplicationString(id);
}

bool AppDelegate::isUpdateAvailable() {
  // Without an update manager the answer is false, so the caller cannot tell "no update" from "not
  // known yet".
  return appUpdateManager() && appUpdateManager()->updateIsAvailable();
}

void AppDelegate::openLocalItem(const std::string& sysPath,
                                const std::map<std::string, std::string>& openMetricArgs) {
  // The link is passed as a weak pointer, so an opening still under way does not keep the
  // application alive just to send its metric.
  LocalItemOpener::open(sysPath, openMetricArgs, std::weak_ptr<SyncAppLink>(self()));
}

void AppDelegate::waitForConfiguredVolumeMounted() {
  const auto volumes = volumeManager();
  if (!volumes) {
    // No response is sent on this path; the error in the log is the only trace of the request.
    LUM_LOG_ERROR << "volumeManager is nil in waitForConfiguredVolumeMounted()!";
    return;
  }
  LUM_LOG_INFO << "Waiting for configured volume to be mounted";
  // The application is captured weakly because the volume may take any length of time to mount,
  // and the wait should not prolong its life. The block locks it again before it answers.
  volumes->waitForConfiguredVolumeToMount([weak = weak_from_this(), volumes] {
    // A failure here is only logged and the response still goes out: it reports that the volume is
    // mounted, not that access to it was restored.
    if (!volumes->restoreSecurityScopedAccessForConfiguredVolume()) {
      LUM_LOG_WARNING
          << "Could not restore security-scoped access - Tarnel may need user to grant access again";
    }
    const auto context = weak.lock();
    const auto& link = context ? context->syncIPC() : nullptr;
    const auto client = link ? link->client() : nullptr;
    // Covers an application that has gone, a missing link and a link without a client. In each
    // case there is nobody to answer, so the block ends quietly.
    if (!client) {
      return;
    }
    // The call goes to another process and can throw when the connection fails. Caught here, the
    // exception does not escape into the volume manager that runs this block.
    try {
      client->call([](auto& c) { c.waitForConfiguredVolumeMountedResponse(); });
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "There was an error sending the configuredVolumeReadyResponse: " << e.what();
    }
  });
}

void AppDelegate::problemItemsChanged(std::int32_t all, std::int32_t localOnly) {
  const ProblemItemCount value{all, localOnly};
  // With the feature off both controllers receive the count; with it on only
  // ProblemItemsController does, and the legacy count is left as it was.
  if (!features.isImproveUploadFailureExperienceEnabled) {
    ProblemItemsLegacyController::setCount(value);
  }
  ProblemItemsController::setCount(value);
  // Both counts are stored before this call and the pop-over refresh, so that whatever reads a
  // count during either of them gets the new value.
  ProblemItemsFacade::ProblemItemsChanged(this);
  if (popoverNotificationManager()) {
    popoverNotificationManager()->refreshState(PopoverNotificationType::problemItem);
  }
}

void AppDelegate::syncCleanupProgress(const uiipc::SyncCleanupProgress& progress) {
  // Progress that arrives while there is no cleanup manager is dropped, not kept for later.
  if (auto* cleanup = syncCleanupManager()) {
    cleanup->handleProgress(progress);
  }
}

void AppDelegate::searchInFolder(const ::kiv::ItemInfo& folder) {
  if (menubarController()) {
    menubarController()->showSearch(MenubarController::PointOfView::contextmenu, folder);
  }
}

void AppDelegate::showPreferences() {
  if (preferencesManager()) {
    preferencesManager()->showPreferencesWindow();
  }
}

void AppDelegate::showDesktopAXCenter(const std::string& contextQuery) {
  if (axCenterManager()) {
    axCenterManager()->showAxCenterWindow(contextQuery);
  }
}

}  // namespace kiv::ui
