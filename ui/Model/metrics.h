// The metric vocabulary of the menu-bar application (the names of its metrics and of their
// parameters, as the sync application receives them) and its senders: every counted user action
// and failure becomes one one-way sendMetric call to the sync application, which owns the metrics
// pipeline. Stateless; any thread. Nothing is queued or retried: without a link the metric is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "item_types.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

class SyncAppLink;

struct Metrics {
  // In declaration order; text() is the name sent.
  enum class MetricName {
    engineFailedToStart,
    gearClicked,
    search,
    searchInFolder,
    displayed,
    hideUnhideAction,
    hideUnhideCompositeAction,
    hideUnhideFtuxDismissed,
    hideUnhidePreferencesOpened,
    changeVolumeLocationButtonClicked,
    knownFolderRedirectionSetupWindowOpened,
    freshInstallFtuxDismissed,
    externalDriveFtuxDismissed,
    spotlightSearchFtuxDismissed,
    knownFolderRedirectionFtuxDismissed,
    preferencesMenuItemClicked,
    hideUnhidePreferencesFolderFetchCount,
    hideUnhidePreferencesFolderExpansionTimeElapsed,
    hideUnhideRootFolderSummary,
    ftuxShown,
    itemShown,
    itemOpened,
    itemViewedOnKiv,
    itemCopiedSharedLink,
    shareOpened,
    shareError,
    shareUSMMetric,
    shareExternalBrowserLinkOpened,
    recentItemSelected,
    update,
    menuItemSelected,
    loginHttpAuth,
    loginRetry,
    loginError,
    externalBrowserLoginRetry,
    externalBrowserLoginError,
    loginCustomUserAgent,
    runawayProcessPromptBlock,
    runawayProcessPromptIgnore,
    externalBrowserLoginDialog,
    preserveDialogWithPath,
    oneClickResetShown,
    unableToQuitForSilentAU,
    uploadFailureNotificationSummaryCreated,
    uploadFailureNotificationClicked,
    problemItemMoreInfoClicked,
    thumbnailCacheInconsistentDate,
    macExternalDriveRegisterResetPrompted,
    updateOnLaunch,
    silentAutoUpdateDuration,
    uiLocale,
    quitDialog,
    kivSyncCleanupUninstallFailedAutoupdaterNotRunning,
    kivSyncCleanupUninstallFailedAutoupdaterNotResponsive,
    kivSyncCleanupUninstallStarted,
    kivSyncCleanupUninstallCompleted,
    kivSyncCleanupUninstallFailed,
    kivSyncCleanupUninstallPrompt,
    kivSyncCleanupUninstallRetryPrompt,
    kivSyncCleanupUninstallPromptClosed,
    aiCenterUpdatePromptShown,
    aiCenterUpdatePromptPrimaryAction,
    aiCenterUpdatePromptDismiss,
    openInDriveOpenSuccess,
    openInDriveOpenFailed,
  };
  // The parameters; text() is the key sent.
  enum class MetricParam {
    pointOfView,
    itemType,
    itemExtension,
    track,
    itemName,
    status,
    tag_reason,
    tag_category,
    tag_status,
    user_response,
    numeric_value,
    sync_item_count,
    msynced_folders_count,
    initial_scanned_items_count,
    deleted_scanned_items_count,
    detected_changes_count,
    source,
    open,
    error,
    upload,
    download_time,
    kiv_id,
    failure_reason,
    url,
  };
  // How an item was opened.
  enum class MetricItemOpenedPointOfView { double_click, context_menu, keyboard };
  // Where a request to show search came from.
  enum class MetricDisplayedPointOfView { notification, icon, hotkey, contextmenu };
  // Where an item was picked.
  enum class MetricItemInteractionReason { search, recents };
  // Which menu item was chosen.
  enum class MetricMenuItemType {
    about,
    problem_items,
    open_root,
    open_web,
    help_center,
    send_logs,
    logout,
    update,
    quit,
    hide_unhide,
    preferences
  };
  using Params = std::map<MetricParam, std::string>;

  // Value to text and back; an unknown text gives nothing.
  static std::string_view text(MetricName name);
  static std::string_view caseName(MetricName name);
  static std::optional<MetricName> metricName(std::string_view text);
  static std::string_view text(MetricParam param);
  static std::optional<MetricParam> metricParam(std::string_view text);
  static std::string_view text(MetricItemOpenedPointOfView pointOfView);
  static std::string_view text(MetricDisplayedPointOfView pointOfView);
  static std::optional<MetricItemOpenedPointOfView> itemOpenedPointOfView(std::string_view text);
  static std::string_view text(MetricItemInteractionReason reason);
  static std::optional<MetricItemInteractionReason> itemInteractionReason(std::string_view text);
  static std::string_view text(MetricMenuItemType itemType);

  // A count metric over `link`, the link of the caller's application (none: the metric is lost).
  // `module` is the caller's source file unless it names one.
  static void send(const std::weak_ptr<SyncAppLink>& link, MetricName name, const Params& params = {},
                   std::int64_t count = 1, std::string_view module = __builtin_FILE());
  // The same over the link's client (nullptr: lost), for a caller handed the link itself.
  static void sendOver(const std::shared_ptr<UIToSyncConnection>& client, MetricName name,
                       const Params& params, std::int64_t count, std::string_view module);
  // A time metric (seconds) over `link`.
  static void sendTimeType(const std::weak_ptr<SyncAppLink>& link, MetricName name,
                           std::int64_t durationInSeconds, const Params& params = {},
                           std::string_view module = __builtin_FILE());
  // menuItemSelected over `link`, with the point of view ("gear" while the search window shows,
  // else "icon") and the item's text.
  static void sendMenuItem(const std::weak_ptr<SyncAppLink>& link, MetricMenuItemType itemType);
  // Whether the search window shows; set by the status item that owns it.
  static void setSearchWindowVisible(std::function<bool()> check);

  // "file", "folder", "legacy package" or "package" by the item's identifier; nothing for an
  // item without one or of another type.
  static std::optional<std::string> itemType(const ItemInfo& item);
  // The lower-cased extension of the name's last path component; nothing when it has none.
  static std::optional<std::string> fileExtension(std::string_view itemName);

  // What send and sendTimeType do once they have the link's client (type 0 count, 1 time);
  // nothing without a client. Failures are logged, never thrown.
  static void sendThrough(const std::shared_ptr<UIToSyncConnection>& client, MetricName name,
                          std::int32_t type, std::int64_t value, const Params& params,
                          std::string_view module);
};

}  // namespace kiv::ui
