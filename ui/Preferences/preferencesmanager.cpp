/*
 * Opens the preferences window and carries out what its rows ask for. Each opening first refreshes
 * the volume configuration and the copy-shared-link setting, then creates the window or raises the
 * existing one. The share setting is cached here as a flag that redraws the application when it
 * changes; sending it to the sync application is a separate call, made by the view's switch. The
 * other actions reach their managers through the weakly held application and log an error when one
 * is missing.
 */
#include "ui/Preferences/preferencesmanager.h"

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionmanager.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Preferences/preferencesview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr const char* kExternalDriveFtuxDisplayed = "externalDriveFtuxDisplayed";

}  // namespace

PreferencesManager::PreferencesManager(std::shared_ptr<VolumeManager> volumeManager,
                                       std::weak_ptr<AppContext> context)
    : volumeManager_(std::move(volumeManager)), context_(std::move(context)) {
  // The callback captures nothing, so it does not depend on this object still existing when the
  // volume manager calls it.
  if (volumeManager_) {
    // The location row follows the configured volume while the window is open.
    volumeManager_->onChange([] { kpui::Application::shared().setNeedsDisplay(); });
  }
}

void PreferencesManager::setOpenShareDialogOnCopySharedLink(bool on) {
  // Redraws only on a real change. Nothing is sent to the sync application from here, so loading
  // the setting can go through this setter without writing the loaded value straight back.
  if (on != openShareDialogOnCopySharedLink_) {
    openShareDialogOnCopySharedLink_ = on;
    kpui::Application::shared().setNeedsDisplay();
  }
}

void PreferencesManager::showPreferencesWindow() {
  if (volumeManager_) {
    volumeManager_->setSelectedAndConfiguredVolumeUUID();
  }
  loadOpenShareDialogPreference();
  if (!windowController_) {
    createAndShowPreferencesWindow();
  } else {
    bringForward(windowController_);
  }
}

void PreferencesManager::createAndShowPreferencesWindow() {
  auto delegate = context_.lock();
  const std::string appName = ProductNames::of(delegate.get()).appDisplayName;
  auto window = makeHostedWindow(
      "PreferencesWindow",
      localizedFormat("%@ Preferences", "Title of the preferences window; %@ is the application's name.",
                      {appName}),
      kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable);
  // The view stores this pointer weakly, so the content closure does not keep the manager alive.
  // shared_from_this() requires that a shared_ptr already owns the manager, which rules out
  // calling this from the constructor.
  PreferencesHostingView root{std::static_pointer_cast<PreferencesManager>(shared_from_this())};
  window->setContent([root] { return root.body(); });
  windowController_ = window;
  bringForward(window);
}

void PreferencesManager::loadOpenShareDialogPreference() {
  auto delegate = context_.lock();
  // The view hides the switch without this feature, so the flag just takes its default of true,
  // the same value used when there is no client or the call fails.
  if (!delegate || !delegate->features.isUsmEnabled) {
    setOpenShareDialogOnCopySharedLink(true);
    return;
  }
  auto client = synclink::client(context_);
  if (!client) {
    setOpenShareDialogOnCopySharedLink(true);
    return;
  }
  try {
    bool skip = false;
    client->call([&](auto& c) { skip = c.getSkipShareDialogOnCopySharedLink(); });
    // The sync application holds the opposite sense: a stored skip of true gives false here, and
    // the dialog stays closed.
    setOpenShareDialogOnCopySharedLink(!skip);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to load skip USM dialog preference: " << e.what();
    setOpenShareDialogOnCopySharedLink(true);
  }
}

void PreferencesManager::persistSkipShareDialogPreference(bool skip) {
  // The cached flag is not rolled back when the client is missing or the call throws; the next
  // load replaces it with what the sync application answers.
  auto client = synclink::client(context_);
  if (!client) {
    return;
  }
  try {
    client->call([&](auto& c) { c.setSkipShareDialogOnCopySharedLink(skip); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to persist skip USM dialog preference: " << e.what();
  }
}

void PreferencesManager::handleHideUnhideAction() {
  auto delegate = context_.lock();
  if (auto manager = delegate ? delegate->hideUnhideManager() : nullptr) {
    manager->showHideUnhideSettings();
  } else {
    LUM_LOG_ERROR << "handleHideUnhideAction() called but hideUnhideManager is nil";
  }
  // Sent whether or not the manager was found, unlike the external-drive metric, which follows an
  // early return.
  Metrics::send(context_, Metrics::MetricName::hideUnhidePreferencesOpened,
                {{Metrics::MetricParam::user_response, "opened_from_preferences"}});
}

void PreferencesManager::handleExternalDriveAction() {
  auto delegate = context_.lock();
  auto selection = delegate ? delegate->volumeSelectionManager() : nullptr;
  if (!selection) {
    LUM_LOG_ERROR << "handleExternalDriveAction() called but volumeSelectionManager is nil";
    return;
  }
  selection->showVolumeSelectionWindow();
  // The external-drive onboarding counts as seen once the user has opened the location chooser.
  if (auto defaults = kp::UserDefaults::standard();
      defaults && !defaults->boolValue(kExternalDriveFtuxDisplayed)) {
    defaults->set(kExternalDriveFtuxDisplayed, kp::Value(true));
  }
  Metrics::send(context_, Metrics::MetricName::changeVolumeLocationButtonClicked,
                {{Metrics::MetricParam::user_response, "opened_from_preferences"}});
}

void PreferencesManager::handleKnownFolderRedirectionAction() {
  // Captures a copy of the weak context and not `this`, so the queued work stays valid if this
  // manager is destroyed first. The application is looked up only when the work runs.
  kpui::Application::shared().performOnMain([context = context_] {
    auto delegate = context.lock();
    auto manager = delegate ? delegate->knownFolderRedirectionManager() : nullptr;
    if (!manager) {
      LUM_LOG_ERROR << "handleKnownFolderRedirectionAction() called but knownFolderRedirectionManager is nil";
      return;
    }
    manager->showKnownFolderRedirectionSetupWindow();
  });
}

}  // namespace kiv::ui
