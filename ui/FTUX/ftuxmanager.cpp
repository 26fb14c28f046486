/*
 * Picks at most one onboarding item per run and follows it from display to its end. Nothing is
 * shown until updateFeatureFlips has stored the features; showFTUX then builds the items on the
 * main thread and takes the first that qualifies, as a window, a pop-over or a legacy item that is
 * merely announced. A closed window, or a pop-over closed by the user, leads to
 * ftuxWindowWillClose, which stores the displayed flag and schedules the sync cleanup. Windows
 * requested by the sync application share the window controller but end with a report to that
 * application instead.
 */
#include "ui/FTUX/ftuxmanager.h"

#include <chrono>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/FTUX/engineftux.h"
#include "ui/FTUX/externaldriveftux.h"
#include "ui/FTUX/freshinstallftux.h"
#include "ui/FTUX/hideunhideftux.h"
#include "ui/FTUX/knownfolderredirectionftux.h"
#include "ui/FTUX/whatsnewitems.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Notifications/notificationmanager.h"
#include "ui/SyncCleanup/synccleanupmanager.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

std::string popoverCaseName(PopoverNotificationType type) {
  switch (type) {
    case PopoverNotificationType::sendToSignFTUX:
      return "sendToSignFTUX";
    case PopoverNotificationType::problemItem:
      return "problemItem";
    case PopoverNotificationType::thumbnailsFTUX:
      return "thumbnailsFTUX";
  }
  // Reached for a value outside the named cases, which is then logged as its number.
  return std::to_string(static_cast<std::int64_t>(type));
}

// A missing key and a value of another type both give nullopt, so callers handle them alike.
std::optional<std::int64_t> integerIn(const kp::Dict& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end()) {
    return std::nullopt;
  }
  if (const auto* number = it->second.get<std::int64_t>()) {
    return *number;
  }
  return std::nullopt;
}

}  // namespace

// Each function that needs the application holds it weakly and locks it per call, so the
// environment never keeps it alive and does nothing, or returns false, after it has gone.
FTUXManager::Environment FTUXManager::defaultEnvironment(std::weak_ptr<AppContext> context) {
  Environment e;
  e.reportNoUIControlledPopover = [context] {
    auto client = synclink::client(context);
    if (!client) {
      return false;
    }
    // An exception from this call is left to showAppropriateFTUXes, which logs it.
    client->call([](auto& c) { c.noUIControlledPopoverFTUXWasShownAtStartup(); });
    return true;
  };
  e.displayUpdateSuccess = [context] {
    auto delegate = context.lock();
    return delegate && delegate->displayUpdateSuccess;
  };
  e.displayUpdateSuccessAndFTUX = [context](bool updated, bool legacy) {
    auto delegate = context.lock();
    if (auto notifications = delegate ? delegate->notificationManager() : nullptr) {
      notifications->displayUpdateSuccessAndFTUX(updated, legacy);
    }
  };
  e.queuePopover = [context](PopoverNotificationType type) {
    auto delegate = context.lock();
    auto popovers = delegate ? delegate->popoverNotificationManager() : nullptr;
    if (!popovers) {
      return false;
    }
    popovers->queueShow(type, {});
    return true;
  };
  e.openKivFolderInFinder = [context] {
    if (auto delegate = context.lock()) {
      delegate->openKivFolderInFinder();
    }
  };
  e.startSyncCleanup = [context] {
    const auto delegate = context.lock();
    if (auto* cleanup = delegate ? delegate->syncCleanupManager() : nullptr) {
      cleanup->start();
    }
  };
  e.runLater = [](double seconds, std::function<void()> task) {
    kpui::Application::shared().mainLoop().addTimer(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)),
        false, std::move(task));
  };
  // Moved last because the lambdas above copy `context`; moving it earlier would leave them with
  // an empty pointer.
  e.context = std::move(context);
  return e;
}

// The order of this list is the precedence: an earlier item that qualifies hides every later one
// for this run. The displayed flags and features are read when a builder runs, not when the list
// is made.
std::vector<FTUXManager::ItemBuilder> FTUXManager::itemsInPrecedence() {
  using Features = uiipc::EngineFeatures;
  return {
      [](const Features& f) { return std::make_shared<FTUXFreshInstall>(f); },
      [](const Features& f) { return std::make_shared<FPECoAuthWhatsNewFTUX>(f); },
      [](const Features& f) {
        // True only with the feature on and the displayed flag not yet stored.
        return std::make_shared<FPESendToSignPopoverFTUX>(
            f.sendToSignEnabled && !ftuxdefaults::isSet(FPESendToSignPopoverFTUX::kDisplayedKey));
      },
      [](const Features&) {
        return std::make_shared<FPEThumbnailsPopoverFTUX>(
            !ftuxdefaults::isSet(FPEThumbnailsPopoverFTUX::kDisplayedKey));
      },
      [](const Features& f) { return std::make_shared<FPEHideUnhideFTUX>(f); },
      [](const Features& f) { return std::make_shared<FTUXExternalDrive>(FTUXExternalDrive::shouldShow(f)); },
      [](const Features& f) {
        return std::make_shared<FTUXSpotlightSearch>(FTUXSpotlightSearch::shouldShow(f));
      },
      [](const Features& f) {
        return std::make_shared<FTUXKnownFolderRedirection>(FTUXKnownFolderRedirection::shouldShow(f));
      },
  };
}

FTUXManager::FTUXManager(Environment environment) : environment_(std::move(environment)) {}

// The close callback holds the manager weakly, since the manager keeps the window that may keep
// this owner; a strong pointer could form a cycle. The manager must itself be owned by a
// shared_ptr, or the weak pointer is empty and the callback does nothing.
FTUXWindowOwner FTUXManager::windowOwner() {
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  return {environment_.context, [weak] {
            if (auto self = weak.lock()) {
              self->closeWindowAction();
            }
          }};
}

std::optional<uiipc::EngineFeatures> FTUXManager::featureFlips() const {
  // Returns a copy, so the caller reads the features without holding the lock.
  std::lock_guard lock(featuresMutex_);
  return featureFlips_;
}

// The inner scope releases the mutex before the reminder backfill runs, so that work cannot block
// or re-enter featureFlips() under the lock.
void FTUXManager::updateFeatureFlips(const uiipc::EngineFeatures& features) {
  {
    std::lock_guard lock(featuresMutex_);
    featureFlips_ = features;
  }
  FPEHideUnhideFTUX::backfillReminderTimestampIfNeeded();
}

void FTUXManager::showFTUX() {
  showAppropriateFTUXes();
}

void FTUXManager::showAppropriateFTUXes() {
  // A call before the first updateFeatureFlips ends here and is not repeated later; the caller has
  // to ask again once features are known.
  const auto features = featureFlips();
  if (!features) {
    return;
  }
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  // The task carries its own copy of the features, so an update arriving meanwhile does not change
  // this run.
  kpui::Application::shared().performOnMain([weak, features = *features] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // False means that no item qualified, so no closing will ever trigger the cleanup and it
    // starts right here. With an item chosen, the cleanup is left to ftuxWindowWillClose.
    if (!self->showFpeFtuxesInPrecendenceOrder(features)) {
      LUM_LOG_INFO << "No more FTUX slides to display";
      // Caught here so that a failed report stops neither the cleanup nor the update notification
      // below.
      try {
        if (self->environment_.reportNoUIControlledPopover) {
          self->environment_.reportNoUIControlledPopover();
        }
      } catch (const std::exception& e) {
        LUM_LOG_ERROR << "Failed to notify engine that no UI-controlled popover FTUX was shown at startup: "
                      << e.what();
      }
      if (self->environment_.startSyncCleanup) {
        self->environment_.startSyncCleanup();
      }
    }
    if (self->environment_.displayUpdateSuccessAndFTUX) {
      const bool updated =
          self->environment_.displayUpdateSuccess && self->environment_.displayUpdateSuccess();
      // Has to follow the choice above, because a legacy item sets shouldShowLegacyFtux during it.
      // Runs whether or not an item was chosen.
      self->environment_.displayUpdateSuccessAndFTUX(updated, self->shouldShowLegacyFtux);
    }
  });
}

// The result tells whether an item was chosen, not whether its window appeared. For example, if
// the first two items do not qualify but the send-to-sign and thumbnails items both do,
// send-to-sign is chosen and thumbnails waits for a later run.
bool FTUXManager::showFpeFtuxesInPrecendenceOrder(const uiipc::EngineFeatures& features) {
  // Every rule runs once, in order, before one item is chosen.
  std::vector<std::shared_ptr<BaseFTUX>> items;
  for (const auto& build : itemsInPrecedence()) {
    if (build) {
      items.push_back(build(features));
    }
  }
  std::shared_ptr<BaseFTUX> chosen;
  for (const auto& item : items) {
    if (item && item->hasSlidesToDisplay()) {
      chosen = item;
      break;
    }
  }
  if (!chosen) {
    return false;
  }
  // A legacy item gets no window and no shown metric here; it is stored and announced by
  // notification.
  if (chosen->isLegacyFTUX()) {
    updateFTUXStatusAndNotify(chosen, true);
    return true;
  }
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, chosen] {
    if (auto self = weak.lock()) {
      self->showFTUXDialog(chosen);
    }
  });
  return true;
}

void FTUXManager::showFTUXDialog(const std::shared_ptr<BaseFTUX>& ftux) {
  if (!ftux) {
    return;
  }
  // The FPEPopover interface decides the route, not isPopover(), so a pop-over item has to derive
  // from it.
  if (dynamic_cast<FPEPopover*>(ftux.get())) {
    displayFTUXPopover(ftux);
  } else {
    displayFTUXDialog(ftux);
  }
  Metrics::send(environment_.context, Metrics::MetricName::ftuxShown,
                {{Metrics::MetricParam::source, ftux->ftuxNameForMetrics()}}, 1);
}

void FTUXManager::displayFTUXDialog(const std::shared_ptr<BaseFTUX>& ftux) {
  windowController_ = ftux->createWindowController(windowOwner());
  const auto window = windowController_ ? windowController_->window() : nullptr;
  if (!window) {
    LUM_LOG_ERROR << "FTUX failed to instantiate controller";
    return;
  }
  // Only whether this pointer is set matters, not the number: displayFTUXPopover takes it as the
  // sign that a dialog is open.
  auto task = std::make_shared<int>(0);
  windowCloseNotificationTask_ = task;
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  // Registered before the window is shown so that no closing is missed. The handler owns the item,
  // which therefore lives until its closing work is done, but holds the manager weakly.
  window->onClosed([weak, ftux] {
    LUM_LOG_INFO << "Window will close";
    if (auto self = weak.lock()) {
      self->windowCloseNotificationTask_.reset();
    }
    // The weak pointer is locked again inside the task, since the manager may be gone by the time
    // it runs.
    kpui::Application::shared().performOnMain([weak, ftux] {
      if (auto self = weak.lock()) {
        self->ftuxWindowWillClose(ftux);
      }
    });
  });
  window->setIdentifier(ftux->accessibilityIdentifier());
  window->center();
  windowController_->showWindow();
  kpui::Application::shared().activate(true);
}

void FTUXManager::displayFTUXPopover(const std::shared_ptr<BaseFTUX>& ftux) {
  const auto* popover = dynamic_cast<FPEPopover*>(ftux.get());
  if (!popover) {
    LUM_LOG_ERROR << "Pop-over FTUX was detected, but a pop-over type wasn't set";
    return;
  }
  const PopoverNotificationType type = popover->popoverType();
  // Sampled when the pop-over is queued, not when it closes: a dialog open at this moment means
  // that the user closing the pop-over does not run the end-of-item work.
  const bool dialogWatcherExisted = windowCloseNotificationTask_ != nullptr;
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  // The observer must be able to remove itself, but its token exists only after addObserver
  // returns. The shared box is captured first and filled by the assignment below.
  auto token = std::make_shared<kp::NotificationCenter::Token>(0);
  auto& center = kp::NotificationCenter::defaultCenter();
  *token = center.addObserver(kPopoverNotificationClosed, [weak, type, dialogWatcherExisted, ftux,
                                                           token](const kp::Notification& notification) {
    // Closings of other pop-over types arrive here too; they are ignored and the watch goes on.
    const auto typeValue = integerIn(notification.userInfo, kPopoverTypeValueKey);
    if (!typeValue || *typeValue != static_cast<std::int64_t>(type)) {
      return;
    }
    const auto reason = integerIn(notification.userInfo, kCloseReasonValueKey);
    const std::string name = popoverCaseName(type);
    // Removes the observer by its own token first, so that it goes away even when the manager no
    // longer exists.
    auto stop = [weak, token] {
      kp::NotificationCenter::defaultCenter().removeObserver(*token);
      if (auto self = weak.lock()) {
        self->stopPopoverWatcher();
      }
    };
    // Keeps the cast below within 0 to 2. A missing reason, or a value such as 3, ends the watch
    // without running the end-of-item work.
    if (!reason || *reason < 0 || *reason > 2) {
      LUM_LOG_ERROR << "Notification pop-over did not send closeReasonValue field";
      kp::NotificationCenter::defaultCenter().removeObserver(*token);
      return;
    }
    switch (static_cast<PopoverNotificationCloseReason>(*reason)) {
      case PopoverNotificationCloseReason::system_event:
        LUM_LOG_INFO << "Pop-over " << name
                     << " was closed due to a system event and will be displayed again";
        // Returns without stopping, so the same observer is still there for the closing that
        // follows the next display.
        return;
      case PopoverNotificationCloseReason::discarded:
        LUM_LOG_INFO << "Pop-over " << name << " was discarded";
        // Ends the watch without ftuxWindowWillClose, so the displayed flag is not stored on this
        // path.
        stop();
        return;
      case PopoverNotificationCloseReason::user_action:
        LUM_LOG_INFO << "Pop-over " << name << " was closed by user";
        if (!dialogWatcherExisted) {
          kpui::Application::shared().performOnMain([weak, ftux] {
            if (auto self = weak.lock()) {
              self->ftuxWindowWillClose(ftux);
            }
          });
        }
        stop();
        return;
    }
  });
  // Kept for stopPopoverWatcher. The observer is in place before the pop-over is queued below, so
  // even an immediate closing is seen.
  popoverClosedNotificationTask_ = *token;
  LUM_LOG_INFO << "Queueing pop-over " << popoverCaseName(type) << " for display";
  if (environment_.queuePopover) {
    environment_.queuePopover(type);
  }
}

// Clearing the stored token makes a second call do nothing.
void FTUXManager::stopPopoverWatcher() {
  if (popoverClosedNotificationTask_) {
    kp::NotificationCenter::defaultCenter().removeObserver(*popoverClosedNotificationTask_);
    popoverClosedNotificationTask_.reset();
  }
}

// Ends an item: metric, root folder, displayed flag, then the delayed cleanup. `ftux` must not be
// null and must be the caller's own pointer rather than legacyFtux_, which is reset before the
// item is last used; the callers here pass a captured copy.
void FTUXManager::ftuxWindowWillClose(const std::shared_ptr<BaseFTUX>& ftux) {
  LUM_LOG_INFO << "Closing FTUX";
  // An item without a closing metric returns an empty function, which is skipped.
  if (auto sender = ftux->windowMetricSender(environment_.context)) {
    sender();
  }
  if (ftux->shouldOpenRootFolderOnClose()) {
    LUM_LOG_INFO << "FTUX - Opening Kiv folder in Finder";
    if (environment_.openKivFolderInFinder) {
      environment_.openKivFolderInFinder();
    }
  }
  legacyFtux_.reset();
  ftux->markFTUXSeen();
  startKivSyncCleanupWithDelay();
}

void FTUXManager::startKivSyncCleanupWithDelay() {
  LUM_LOG_INFO << "FTUX - Start Kiv Sync cleanup with delay";
  // Without a timer function the cleanup is not started at all, rather than started at once.
  if (!environment_.runLater) {
    return;
  }
  // Copied out so that the task does not depend on the manager: the cleanup still starts if the
  // manager goes away within the five seconds.
  auto start = environment_.startSyncCleanup;
  environment_.runLater(5.0, [start] {
    LUM_LOG_INFO << "FTUX - Start Kiv Sync cleanup timer";
    if (start) {
      start();
    }
  });
}

// Closes whichever window was created last. The end-of-item work is not done here but in that
// window's onClosed handler, so the close button and this call take the same path.
void FTUXManager::closeWindowAction() {
  if (!windowController_) {
    LUM_LOG_ERROR << "Window controller unexpectedly nil";
    return;
  }
  if (const auto& window = windowController_->window()) {
    window->close();
  }
}

// Both members are set before the notification is posted, so an observer that reads them sees the
// new state.
void FTUXManager::updateFTUXStatusAndNotify(const std::shared_ptr<BaseFTUX>& ftux, bool showLegacyFTUX) {
  shouldShowLegacyFtux = showLegacyFTUX;
  legacyFtux_ = ftux;
  kp::NotificationCenter::defaultCenter().post(willShowLegacyFTUXNotification);
}

// Stores the flag alone, without the metric, folder or cleanup of ftuxWindowWillClose.
void FTUXManager::setFTUXUserDefaultsForDialog(const std::shared_ptr<BaseFTUX>& ftux) {
  if (!ftux) {
    LUM_LOG_ERROR << "FTUX dialog is empty";
    return;
  }
  ftux->markFTUXSeen();
}

// Shows a window the sync application asked for. Its closing is only reported back: no displayed
// flag is stored and no cleanup is scheduled from here.
void FTUXManager::displayIPCManagedFTUX(const std::shared_ptr<IPCManagedFTUX>& ftux) {
  if (!ftux) {
    return;
  }
  windowController_ = ftux->createWindowController(windowOwner());
  const auto window = windowController_ ? windowController_->window() : nullptr;
  if (!window) {
    LUM_LOG_ERROR << "FTUX failed to instantiate controller";
    return;
  }
  // Marks a dialog as open, which also affects a pop-over queued meanwhile.
  windowCloseNotificationTask_ = std::make_shared<int>(0);
  std::weak_ptr<FTUXManager> weak = weak_from_this();
  // The item and the application reference are captured directly, so the report does not need the
  // manager to be alive still.
  window->onClosed([weak, ftux, context = environment_.context] {
    LUM_LOG_INFO << "Window will close";
    if (auto self = weak.lock()) {
      self->windowCloseNotificationTask_.reset();
    }
    kpui::Application::shared().performOnMain([ftux, context] { ftux->notifyEngineFTUXClosed(context); });
  });
  window->setIdentifier(ftux->accessibilityIdentifier());
  window->center();
  windowController_->showWindow();
  kpui::Application::shared().activate(true);
}

}  // namespace kiv::ui
