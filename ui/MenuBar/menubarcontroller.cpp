/*
 * Keeps the status item's icon, menu and click behaviour in step with the login, online, engine,
 * volume, update and onboarding state. Login and online statuses are posted to the main queue,
 * stored there, and then used to work out again whether search is possible and which icon to draw;
 * in-process notifications lead to the same two steps or to the redraw alone. The attached menu is
 * itself state: it is detached while search is possible, so that a click reaches the action, and
 * while attached it blocks toggleWindowVisibility.
 */
#include "ui/MenuBar/menubarcontroller.h"

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/globalshortcut.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/MenuBar/gearmenu.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Search/searchviewcontroller.h"
#include "ui/Search/searchwindow.h"
#include "ui/Update/appupdatemanager.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// In the order of MenubarIcon: rawValue indexes by the enumerator and menubarIcon casts the index
// back, so a new kind must take the same place in both. Index 5, "menubar_update", is
// UPDATE_PENDING.
constexpr std::string_view kRawValues[] = {"menubar_offline",         "menubar_online",
                                           "menubar_update_ftux",     "menubar_update_ftux_offline",
                                           "menubar_update_critical", "menubar_update"};
// In seconds: an icon click this soon after the search window closed by losing focus does not open
// it again.
constexpr double kFocusLossGrace = 0.3;

}  // namespace

std::string_view rawValue(MenubarIcon icon) {
  return kRawValues[static_cast<std::size_t>(icon)];
}

// Takes exact base names only; "menubar_online_light" and the empty string give nullopt.
std::optional<MenubarIcon> menubarIcon(std::string_view raw) {
  for (std::size_t i = 0; i < std::size(kRawValues); ++i) {
    if (kRawValues[i] == raw) {
      return static_cast<MenubarIcon>(i);
    }
  }
  return std::nullopt;
}

// The order of the tests sets the precedence: an update wins over onboarding, and the critical
// flag counts only when an update is available. With login 0, onboarding pending and the volume
// missing, the first test fails and the last line gives UPDATE_FTUX_OFFLINE.
MenubarIcon chooseMenubarIcon(const MenubarState& s) {
  if (s.onlineStatus == 0 && s.loginStatus == 0 && s.volumeMounted) {
    // Returns before onboarding is looked at, so an engine that is not ready gives OFFLINE even
    // with onboarding pending.
    if (!s.engineIsReady) {
      return MenubarIcon::OFFLINE;
    }
    if (s.updateAvailable) {
      return s.updateCritical ? MenubarIcon::UPDATE_CRITICAL : MenubarIcon::UPDATE_PENDING;
    }
    return s.onboardingPending ? MenubarIcon::UPDATE_FTUX : MenubarIcon::ONLINE;
  }
  return s.onboardingPending && s.loginStatus == 0 ? MenubarIcon::UPDATE_FTUX_OFFLINE : MenubarIcon::OFFLINE;
}

MenubarController::MenubarController(std::shared_ptr<SearchWindowController> searchWindowController,
                                     std::shared_ptr<SyncIPC> syncIPC,
                                     std::shared_ptr<GearMenuController> gearMenu,
                                     std::weak_ptr<AppContext> context)
    : search_(std::move(searchWindowController)),
      syncIPC_(std::move(syncIPC)),
      gearMenu_(std::move(gearMenu)),
      context_(std::move(context)) {}

MenubarController::~MenubarController() {
  for (auto token : observers_) {
    kp::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // The shortcut registry is shared by the application, so the shortcut is given back only if this
  // controller registered it; the flag stays false when the preference disables it.
  if (shortcutRegistered_) {
    kpui::GlobalShortcut::shared().unregisterShortcut(kSearchShortcut);
  }
  if (statusItem_) {
    statusItem_->remove();
  }
}

std::shared_ptr<MenubarController> MenubarController::create(
    std::shared_ptr<SearchWindowController> searchWindowController, std::shared_ptr<SyncIPC> syncIPC,
    std::shared_ptr<GearMenuController> gearMenu, std::weak_ptr<AppContext> context) {
  // Two steps, because weak_from_this is empty until a shared_ptr owns the object; callbacks set
  // up in the constructor would hold a weak pointer that never locks.
  auto controller = std::shared_ptr<MenubarController>(new MenubarController(
      std::move(searchWindowController), std::move(syncIPC), std::move(gearMenu), std::move(context)));
  controller->init();
  return controller;
}

void MenubarController::init() {
  statusItem_ = kpui::StatusItem::create("StatusItem");
  menu_ = gearMenu_->generateGearMenu();
  if (!menu_->items().empty()) {
    menu_->items().front()->hidden = true;
  }
  // Attached from the start: loginStatus_ begins at 1, so search is not possible until a login
  // status of 0 arrives.
  statusItem_->setMenu(menu_);
  std::weak_ptr<MenubarController> weak = weak_from_this();
  // The controller owns the menu, so a strong capture here would form a cycle and keep both alive.
  menu_->onWillOpen([weak](kpui::Menu& menu) {
    if (auto self = weak.lock()) {
      self->gearMenu_->updateMenu(menu);
    }
  });

  auto observe = [&](const char* name, std::function<void(MenubarController&)> handler) {
    // The tokens are kept for the destructor, which removes the observers.
    observers_.push_back(kp::NotificationCenter::defaultCenter().addObserver(
        name, [weak, handler = std::move(handler)](const kp::Notification&) {
          if (auto self = weak.lock()) {
            handler(*self);
          }
        }));
  };
  observe(kUpdateIsAvailableNotification, [](MenubarController& self) { self.redrawIcon(); });
  observe(kBringToFrontNotification, [](MenubarController& self) {
    LUM_LOG_INFO << "Bringing up search window in response to user click on update notification.";
    self.showSearch(PointOfView::notification, std::nullopt);
  });
  observe(kWillShowLegacyFTUXNotification, [](MenubarController& self) {
    auto delegate = self.context_.lock();
    if (delegate && delegate->ftuxManager() && delegate->ftuxManager()->shouldShowLegacyFtux) {
      // Bypasses chooseMenubarIcon, so this icon appears whatever the engine, login or volume
      // state; the next redrawIcon replaces it with the one chosen from the state.
      self.updateStatusItemImage(MenubarIcon::UPDATE_FTUX);
      LUM_LOG_INFO << "Display FTUX menubar icon";
    } else {
      self.redrawIcon();
    }
  });
  observe(kVolumeMountStatusChangedNotification, [](MenubarController& self) {
    self.updateSearchAvailability();
    self.redrawIcon();
  });

  statusItem_->setAction([weak] {
    if (auto self = weak.lock()) {
      self->menuBarButtonPressed();
    }
  });
  statusItem_->onAppearanceChanged([weak] {
    if (auto self = weak.lock()) {
      LUM_LOG_INFO << "Status button appearance changed";
      self->redrawIcon();
    }
  });
  // Held weakly so that the metrics callback does not keep the search window's controller alive;
  // once that is gone, the window counts as not visible.
  std::weak_ptr<SearchWindowController> search = search_;
  Metrics::setSearchWindowVisible([search] {
    auto s = search.lock();
    return s && s->isVisible();
  });
  redrawIcon();
  setupGlobalShortcut();
}

// A missing context or manager reads as false. Without a volume manager the volume therefore
// counts as not mounted, although MenubarState defaults it to true, and the icon is one of the
// offline kinds.
MenubarState MenubarController::currentState() const {
  auto delegate = context_.lock();
  MenubarState state;
  state.onlineStatus = onlineStatus_;
  state.loginStatus = loginStatus_;
  state.engineIsReady = engineIsReady_;
  state.volumeMounted =
      delegate && delegate->volumeManager() && delegate->volumeManager()->isConfiguredVolumeMounted();
  state.updateAvailable =
      delegate && delegate->appUpdateManager() && delegate->appUpdateManager()->updateIsAvailable();
  state.updateCritical = AUPreferencesHelper::getUpdateIsCritical();
  state.onboardingPending =
      delegate && delegate->ftuxManager() && delegate->ftuxManager()->shouldShowLegacyFtux;
  return state;
}

// Engine readiness is left out here; toggleWindowVisibility tests it for itself before showing
// anything.
bool MenubarController::searchPossible() const {
  auto delegate = context_.lock();
  const bool mounted =
      delegate && delegate->volumeManager() && delegate->volumeManager()->isConfiguredVolumeMounted();
  return onlineStatus_ == 0 && loginStatus_ == 0 && mounted;
}

void MenubarController::redrawIcon() {
  updateStatusItemImage(chooseMenubarIcon(currentState()));
}

void MenubarController::updateStatusItemImage(MenubarIcon icon) {
  auto delegate = context_.lock();
  statusItem_->setAccessibilityLabel(delegate ? delegate->appDisplayName : ProductNames().appDisplayName);
  const std::string raw(rawValue(icon));
  // On a dark menu bar ONLINE uses "menubar_online_light" for both forms; otherwise it uses
  // "menubar_online" and, when pressed, "menubar_online_silhouette". The names depend on the
  // appearance, which is why a change of appearance redraws the icon.
  if (statusItem_->isDarkAppearance()) {
    statusItem_->setImage(raw + "_light");
    statusItem_->setAlternateImage(raw + "_light");
  } else {
    // The pressed form is the icon's white silhouette.
    statusItem_->setImage(raw);
    statusItem_->setAlternateImage(raw + "_silhouette");
  }
  currentTrayIconType_ = icon;
}

void MenubarController::updateSearchAvailability() {
  if (searchPossible()) {
    statusItem_->setMenu(nullptr);
    return;
  }
  if (!search_) {
    LUM_LOG_ERROR << "Failed to obtain search window";
  } else if (search_->isVisible()) {
    // Has to come before the menu is attached, since toggleWindowVisibility returns early while
    // the status item has one. With the engine ready and login still 0, a volume that goes away
    // hides the window here.
    toggleWindowVisibility(std::nullopt, std::nullopt);
  }
  statusItem_->setMenu(menu_);
}

void MenubarController::menuBarButtonPressed() {
  LUM_LOG_INFO << "User pressed menu bar icon";
  // Clicking the icon takes focus from an open search window and closes it before this runs;
  // without the check the same click would open it again. The mark is consumed, so the next click
  // does open search.
  if (search_ && search_->consumeFocusLossCloseIfPending(kFocusLossGrace)) {
    LUM_LOG_INFO << "Ignoring search show; window was just dismissed by focus loss";
    return;
  }
  showSearch(PointOfView::icon, std::nullopt);
}

void MenubarController::showSearch(std::optional<PointOfView> pointOfView, std::optional<ItemInfo> folder) {
  LUM_LOG_INFO << "Show search";
  if (!search_ || !search_->window()) {
    LUM_LOG_ERROR << "Failed to obtain search window";
    return;
  }
  // A visible window with a title, other than the search window, is only brought forward with the
  // application and search is left as it is. Windows without a title do not count.
  bool otherWindowVisible = false;
  for (const auto& window : kpui::Application::shared().windows()) {
    if (window != search_->window() && window->isVisible() && !window->title().empty()) {
      otherWindowVisible = true;
    }
  }
  kpui::Application::shared().activate(true);
  if (!otherWindowVisible) {
    toggleWindowVisibility(pointOfView, folder);
  }
}

// Uses search_ without a null check; both callers test it first.
void MenubarController::toggleWindowVisibility(std::optional<PointOfView> pointOfView,
                                               const std::optional<ItemInfo>& folder) {
  // Comes before the test for an attached menu: going offline attaches the menu, so that test
  // would return first and the offline handler would never be asked.
  if (onlineStatus_ == 1 && folder) {
    LUM_LOG_INFO << "Ignoring folder search toggle because the app is offline";
    if (offlineSearch_) {
      offlineSearch_();
    }
    return;
  }
  // Any status other than 0 is logged out.
  if (!engineIsReady_ || loginStatus_ != 0 || statusItem_->menu()) {
    return;
  }
  const bool visible = search_->isVisible();
  LUM_LOG_INFO << "Setting search window controller to " << (visible ? "hidden" : "visible");
  if (visible) {
    search_->hide();
    return;
  }
  // The scope is set before the window shows; without a folder the content controller is not
  // touched here.
  if (folder) {
    search_->contentViewController()->setSearchFolder(folder);
  }
  search_->show();
  // Sent only on showing, not on hiding; a missing point of view is sent as an empty string.
  Metrics::send(context_, Metrics::MetricName::displayed,
                {{Metrics::MetricParam::pointOfView,
                  std::string(pointOfView ? Metrics::text(*pointOfView) : std::string_view())}});
}

void MenubarController::setupGlobalShortcut() {
  auto defaults = kp::UserDefaults::standard();
  // Read once, during init, so a changed preference has no effect on a controller that already
  // exists.
  if (defaults && defaults->boolValue("DisableSearchShortcut")) {
    LUM_LOG_INFO << "Search shortcut disabled";
    return;
  }
  LUM_LOG_INFO << "Registering search shortcut";
  std::weak_ptr<MenubarController> weak = weak_from_this();
  kpui::GlobalShortcut::shared().registerShortcut(kSearchShortcut, [weak] {
    if (auto self = weak.lock()) {
      LUM_LOG_INFO << "Keyboard shortcut triggered";
      self->showSearch(PointOfView::hotkey, std::nullopt);
    }
  });
  shortcutRegistered_ = true;
}

void MenubarController::engineReady() {
  std::weak_ptr<MenubarController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak] {
    if (auto self = weak.lock()) {
      LUM_LOG_INFO << "Received 'engineReady'";
      // Nothing in this class sets this back to false.
      self->engineIsReady_ = true;
      self->redrawIcon();
    }
  });
}

void MenubarController::loginStatus(std::int32_t status) {
  std::weak_ptr<MenubarController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, status] {
    if (auto self = weak.lock()) {
      if (self->loginStatus_ != status) {
        LUM_LOG_INFO << "Received changed login status: " << status << ".";
      }
      // Stored and acted on even when unchanged; only the log line depends on a change. Going from
      // 1 to 0 while online with the volume mounted detaches the menu, and the icon becomes ONLINE
      // if the engine is ready and no update or onboarding is pending.
      self->loginStatus_ = status;
      self->updateSearchAvailability();
      self->redrawIcon();
    }
  });
}

void MenubarController::onlineStatus(std::int32_t status) {
  std::weak_ptr<MenubarController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, status] {
    if (auto self = weak.lock()) {
      if (self->onlineStatus_ != status) {
        LUM_LOG_INFO << "Received changed online status: " << status << ".";
      }
      // Stored first, because both calls below read it. Status 1 attaches the menu and, with login
      // 0, gives UPDATE_FTUX_OFFLINE if onboarding is pending, otherwise OFFLINE.
      self->onlineStatus_ = status;
      self->updateSearchAvailability();
      self->redrawIcon();
    }
  });
}

void MenubarController::updateFeatureFlips(const uiipc::EngineFeatures& features) {
  LUM_LOG_INFO << "Received updatedFeatureFlips: mfoEnabled " << (features.mfoEnabled ? "true" : "false");
}

}  // namespace kiv::ui
