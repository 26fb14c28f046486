// The status item in the menu bar: its icon follows the drive's state, a click opens search (or
// the gear menu while search is not possible), and a global shortcut opens search too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item_types.h"
#include "platform/foundation/notificationcenter.h"
#include "ui/IPC/syncipcdelegates.h"
#include "ui/Model/appnotifications.h"
#include "ui/Model/metrics.h"

namespace kiv::platform::ui {
class Menu;
class StatusItem;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AppContext;
class GearMenuController;
class SearchWindowController;
class SyncIPC;

// The icon kinds; each names its image (the "_light" form on a dark menu bar).
enum class MenubarIcon { OFFLINE, ONLINE, UPDATE_FTUX, UPDATE_FTUX_OFFLINE, UPDATE_CRITICAL, UPDATE_PENDING };
std::string_view rawValue(MenubarIcon icon);
std::optional<MenubarIcon> menubarIcon(std::string_view rawValue);

// What the icon is chosen from.
struct MenubarState {
  std::int32_t onlineStatus = 0;
  std::int32_t loginStatus = 1;
  bool engineIsReady = false;
  bool volumeMounted = true;
  bool updateAvailable = false;
  bool updateCritical = false;
  bool onboardingPending = false;
};
MenubarIcon chooseMenubarIcon(const MenubarState& state);

// The controller follows the in-process notifications of ui/Model/appnotifications.h.

// The search shortcut: Control-Option-Command-Space.
inline constexpr const char* kSearchShortcut = "ctrl+option+cmd+space";

// Main thread only, but for the status-delegate operations.
class MenubarController : public SyncIPCStatusDelegate,
                          public std::enable_shared_from_this<MenubarController> {
 public:
  using PointOfView = Metrics::MetricDisplayedPointOfView;

  // `context`: the application's names, switches and managers, held weakly.
  static std::shared_ptr<MenubarController> create(
      std::shared_ptr<SearchWindowController> searchWindowController, std::shared_ptr<SyncIPC> syncIPC,
      std::shared_ptr<GearMenuController> gearMenu, std::weak_ptr<AppContext> context);
  ~MenubarController() override;

  const std::shared_ptr<kiv::platform::ui::StatusItem>& statusItem() const { return statusItem_; }
  const std::shared_ptr<kiv::platform::ui::Menu>& menu() const { return menu_; }
  MenubarIcon currentTrayIconType() const { return currentTrayIconType_; }
  const std::shared_ptr<SearchWindowController>& searchWindowController() const { return search_; }

  // Shows the search window, or hides it when visible, optionally scoped to a folder of the drive.
  void showSearch(std::optional<PointOfView> pointOfView, std::optional<ItemInfo> folder);
  void menuBarButtonPressed();
  // Asked when a folder search comes while offline (the offline-search notification).
  void setOfflineSearchHandler(std::function<void()> handler) { offlineSearch_ = std::move(handler); }

  // SyncIPCStatusDelegate: stored on the main queue; updateFeatureFlips only logs.
  void engineReady() override;
  void loginStatus(std::int32_t status) override;
  void onlineStatus(std::int32_t status) override;
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;

  // Chooses the icon for the current state and draws it.
  void redrawIcon();
  MenubarState currentState() const;

 private:
  MenubarController(std::shared_ptr<SearchWindowController> searchWindowController,
                    std::shared_ptr<SyncIPC> syncIPC, std::shared_ptr<GearMenuController> gearMenu,
                    std::weak_ptr<AppContext> context);
  void init();
  void updateStatusItemImage(MenubarIcon icon);
  void updateSearchAvailability();
  void toggleWindowVisibility(std::optional<PointOfView> pointOfView, const std::optional<ItemInfo>& folder);
  void setupGlobalShortcut();
  bool searchPossible() const;

  std::shared_ptr<SearchWindowController> search_;
  std::shared_ptr<SyncIPC> syncIPC_;
  std::shared_ptr<GearMenuController> gearMenu_;
  const std::weak_ptr<AppContext> context_;
  std::shared_ptr<kiv::platform::ui::StatusItem> statusItem_;
  MenubarIcon currentTrayIconType_ = MenubarIcon::OFFLINE;
  std::shared_ptr<kiv::platform::ui::Menu> menu_;
  std::int32_t onlineStatus_ = 0;
  bool engineIsReady_ = false;
  std::int32_t loginStatus_ = 1;
  bool shortcutRegistered_ = false;
  std::function<void()> offlineSearch_;
  std::vector<kiv::platform::NotificationCenter::Token> observers_;
};

}  // namespace kiv::ui
