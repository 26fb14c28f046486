/*
 * Names the usage metrics of the user interface and sends them over the connection to the sync
 * process. Tables indexed by enumerator value give the wire text of a metric, parameter or
 * parameter value, and a search through most of them leads back from text to enumerator. Counts
 * and durations are logged first and then meet in sendThrough(), which drops them without a
 * connection and logs a failed call instead of passing it on. The check for a visible search
 * window is shared state behind a mutex, used to label menu selections. Two further helpers derive
 * the item type and file extension that a metric can carry.
 */
#include "ui/Model/metrics.h"

#include <array>
#include <mutex>
#include <sstream>

#include "shared/logging/lumlog.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace {

// An entry's position in its table is its enumerator's value, so a new entry has to go in at the
// same place as its enumerator. Otherwise the entries behind it would be sent under their
// neighbours' names.
struct Entry {
  std::string_view caseName;
  std::string_view text;
};

// In the order of the enumerations.
constexpr std::array<Entry, 65> kNames{{
    {"engineFailedToStart", "engine_failed_to_start"},
    {"gearClicked", "native_ui_gear_clicked"},
    {"search", "native_ui_search"},
    {"searchInFolder", "native_ui_search_in_folder"},
    {"displayed", "native_ui_displayed"},
    {"hideUnhideAction", "HIDE_UNHIDE_ACTION"},
    {"hideUnhideCompositeAction", "HIDE_UNHIDE_COMPOSITE_ACTION"},
    {"hideUnhideFtuxDismissed", "HIDE_UNHIDE_FTUX_DISMISSED"},
    {"hideUnhidePreferencesOpened", "HIDE_UNHIDE_PREFERENCES_OPENED"},
    {"changeVolumeLocationButtonClicked", "CHANGE_VOLUME_LOCATION_BUTTON_CLICKED"},
    {"knownFolderRedirectionSetupWindowOpened", "KNOWN_FOLDER_REDIRECTION_SETUP_WINDOW_OPENED"},
    {"freshInstallFtuxDismissed", "FRESH_INSTALL_FTUX_DISMISSED"},
    {"externalDriveFtuxDismissed", "EXTERNAL_DRIVE_FTUX_DISMISSED"},
    {"spotlightSearchFtuxDismissed", "SPOTLIGHT_SEARCH_FTUX_DISMISSED"},
    {"knownFolderRedirectionFtuxDismissed", "KNOWN_FOLDER_REDIRECTION_FTUX_DISMISSED"},
    {"preferencesMenuItemClicked", "PREFERENCES_MENU_ITEM_CLICKED"},
    {"hideUnhidePreferencesFolderFetchCount", "HIDE_UNHIDE_PREFERENCES_FOLDER_FETCH_COUNT"},
    {"hideUnhidePreferencesFolderExpansionTimeElapsed",
     "HIDE_UNHIDE_PREFERENCES_FOLDER_EXPANSION_TIME_ELAPSED"},
    {"hideUnhideRootFolderSummary", "HIDE_UNHIDE_ROOT_FOLDER_SUMMARY"},
    {"ftuxShown", "FTUX_SHOWN"},
    {"itemShown", "native_ui_item_shown"},
    {"itemOpened", "native_ui_item_opened"},
    {"itemViewedOnKiv", "native_ui_item_viewed_on_kiv"},
    {"itemCopiedSharedLink", "native_ui_item_copied_shared_link"},
    {"shareOpened", "SHARE_OPEN"},
    {"shareError", "SHARE_ERROR"},
    {"shareUSMMetric", "SHARE_USM_METRIC"},
    {"shareExternalBrowserLinkOpened", "SHARE_EXTERNAL_BROWSER_LINK_OPENED"},
    {"recentItemSelected", "native_ui_recent_item_selected"},
    {"update", "native_ui_update"},
    {"menuItemSelected", "native_ui_menu_item_selected"},
    {"loginHttpAuth", "login_http_auth"},
    {"loginRetry", "login_retry"},
    {"loginError", "login_error"},
    {"externalBrowserLoginRetry", "external_browser_login_retry"},
    {"externalBrowserLoginError", "external_browser_login_error"},
    {"loginCustomUserAgent", "login_custom_user_agent"},
    {"runawayProcessPromptBlock", "RUNAWAY_PROCESS_PROMPT_BLOCK"},
    {"runawayProcessPromptIgnore", "RUNAWAY_PROCESS_PROMPT_IGNORE"},
    {"externalBrowserLoginDialog", "EXTERNAL_BROWSER_LOGIN_DIALOG"},
    {"preserveDialogWithPath", "preserve_dialog_with_path"},
    {"oneClickResetShown", "ONE_CLICK_RESET_SHOWN"},
    {"unableToQuitForSilentAU", "UNABLE_TO_QUIT_FOR_SILENT_AU"},
    {"uploadFailureNotificationSummaryCreated", "UPLOAD_FAILURE_SUMMARY_NOTIFICATION_CREATED"},
    {"uploadFailureNotificationClicked", "UPLOAD_FAILURE_NOTIFICATION_CLICKED"},
    {"problemItemMoreInfoClicked", "PROBLEM_ITEM_MORE_INFO_CLICKED"},
    {"thumbnailCacheInconsistentDate", "THUMBNAIL_CACHE_INCONSISTENT_DATE"},
    {"macExternalDriveRegisterResetPrompted", "MAC_EXTERNAL_DRIVE_REGISTER_RESET_PROMPTED"},
    {"updateOnLaunch", "update_on_launch"},
    {"silentAutoUpdateDuration", "SILENT_AUTO_UPDATE_DURATION"},
    {"uiLocale", "UI_LOCALE"},
    {"quitDialog", "QuitDialog"},
    {"kivSyncCleanupUninstallFailedAutoupdaterNotRunning",
     "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RUNNING"},
    {"kivSyncCleanupUninstallFailedAutoupdaterNotResponsive",
     "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RESPONSIVE"},
    {"kivSyncCleanupUninstallStarted", "KIV_SYNC_CLEANUP_UNINSTALL_STARTED"},
    {"kivSyncCleanupUninstallCompleted", "KIV_SYNC_CLEANUP_UNINSTALL_COMPLETED"},
    {"kivSyncCleanupUninstallFailed", "KIV_SYNC_CLEANUP_UNINSTALL_FAILED"},
    {"kivSyncCleanupUninstallPrompt", "KIV_SYNC_CLEANUP_UNINSTALL_PROMPT"},
    {"kivSyncCleanupUninstallRetryPrompt", "KIV_SYNC_CLEANUP_UNINSTALL_RETRY_PROMPT"},
    {"kivSyncCleanupUninstallPromptClosed", "KIV_SYNC_CLEANUP_UNINSTALL_PROMPT_CLOSED"},
    {"aiCenterUpdatePromptShown", "ai_center_update_prompt_shown"},
    {"aiCenterUpdatePromptPrimaryAction", "ai_center_update_prompt_primary_action"},
    {"aiCenterUpdatePromptDismiss", "ai_center_update_prompt_dismiss"},
    {"openInDriveOpenSuccess", "OPEN_IN_DRIVE_OPEN_SUCCESS"},
    {"openInDriveOpenFailed", "OPEN_IN_DRIVE_OPEN_FAILED"},
}};
// Lookups in this table read only the second column, and the two can differ: pointOfView goes out
// as "fq_rm" and tag_reason as "metric_tags_reason".
constexpr std::array<Entry, 24> kParams{{
    {"pointOfView", "fq_rm"},
    {"itemType", "item_type"},
    {"itemExtension", "item_extension"},
    {"track", "track"},
    {"itemName", "item_name"},
    {"status", "status"},
    {"tag_reason", "metric_tags_reason"},
    {"tag_category", "metric_tags_category"},
    {"tag_status", "metric_tags_status"},
    {"user_response", "user_response"},
    {"numeric_value", "numeric_value"},
    {"sync_item_count", "sync_item_count"},
    {"msynced_folders_count", "msynced_folders_count"},
    {"initial_scanned_items_count", "initial_scanned_items_count"},
    {"deleted_scanned_items_count", "deleted_scanned_items_count"},
    {"detected_changes_count", "detected_changes_count"},
    {"source", "source"},
    {"open", "open"},
    {"error", "error"},
    {"upload", "upload"},
    {"download_time", "download_time"},
    {"kiv_id", "kiv_id"},
    {"failure_reason", "failure_reason"},
    {"url", "url"},
}};
constexpr std::array<std::string_view, 3> kPointsOfView{"double_click", "context_menu", "keyboard"};
constexpr std::array<std::string_view, 2> kReasons{"search", "recents"};
// Plain texts without a case name; the position alone ties each one to its enumerator, as in the
// other tables.
constexpr std::array<std::string_view, 11> kMenuItems{
    "about",  "problem_items", "open_root", "open_web",    "help_center", "send_logs",
    "logout", "update",        "quit",      "hide_unhide", "preferences"};

// The reverse of the text() lookups: the index of the matching entry is cast back to the
// enumerator. The comparison is exact, so "QuitDialog" finds the metric quitDialog, while
// "quitDialog", its case name, finds nothing. The overload below does the same for tables that
// hold bare texts.
template <class Enum, std::size_t N>
std::optional<Enum> find(const std::array<Entry, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].text == text) {
      return static_cast<Enum>(i);
    }
  }
  return std::nullopt;
}

template <class Enum, std::size_t N>
std::optional<Enum> find(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) {
      return static_cast<Enum>(i);
    }
  }
  return std::nullopt;
}

// Parameters travel as a map from text to text, so two keys with the same wire text would collapse
// into one and emplace() would keep the first. The texts in kParams therefore have to stay
// distinct.
std::map<std::string, std::string> paramsToRaw(const Metrics::Params& params) {
  std::map<std::string, std::string> raw;
  for (const auto& [key, value] : params) {
    raw.emplace(std::string(Metrics::text(key)), value);
  }
  return raw;
}

// Builds the parameter list for the log with the wire texts as keys, for example "[fq_rm: icon,
// item_type: quit]", or "[]" when there are none.
std::string listing(const Metrics::Params& params) {
  std::ostringstream out;
  out << "[";
  const char* separator = "";
  for (const auto& [key, value] : params) {
    out << separator << Metrics::text(key) << ": " << value;
    separator = ", ";
  }
  out << "]";
  return out.str();
}

// Lets the check be replaced on one thread while sendMenuItem() copies it on another.
std::mutex gVisibleMutex;
std::function<bool()> gSearchWindowVisible;  // guarded by gVisibleMutex

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past its end.
std::string_view Metrics::text(MetricName name) {
  return kNames.at(static_cast<std::size_t>(name)).text;
}
std::string_view Metrics::caseName(MetricName name) {
  return kNames.at(static_cast<std::size_t>(name)).caseName;
}
std::optional<Metrics::MetricName> Metrics::metricName(std::string_view text) {
  return find<MetricName>(kNames, text);
}
std::string_view Metrics::text(MetricParam param) {
  return kParams.at(static_cast<std::size_t>(param)).text;
}
std::optional<Metrics::MetricParam> Metrics::metricParam(std::string_view text) {
  return find<MetricParam>(kParams, text);
}
std::string_view Metrics::text(MetricItemOpenedPointOfView pointOfView) {
  return kPointsOfView.at(static_cast<std::size_t>(pointOfView));
}
std::optional<Metrics::MetricItemOpenedPointOfView> Metrics::itemOpenedPointOfView(std::string_view text) {
  return find<MetricItemOpenedPointOfView>(kPointsOfView, text);
}
std::string_view Metrics::text(MetricDisplayedPointOfView pointOfView) {
  static constexpr std::string_view kTexts[] = {"notification", "icon", "hotkey", "contextmenu"};
  return kTexts[static_cast<std::size_t>(pointOfView)];
}
std::string_view Metrics::text(MetricItemInteractionReason reason) {
  return kReasons.at(static_cast<std::size_t>(reason));
}
std::optional<Metrics::MetricItemInteractionReason> Metrics::itemInteractionReason(std::string_view text) {
  return find<MetricItemInteractionReason>(kReasons, text);
}
std::string_view Metrics::text(MetricMenuItemType itemType) {
  return kMenuItems.at(static_cast<std::size_t>(itemType));
}

// Looks the client up from the link for this one metric; a caller that already has a client uses
// sendOver() directly.
void Metrics::send(const std::weak_ptr<SyncAppLink>& link, MetricName name, const Params& params,
                   std::int64_t count, std::string_view module) {
  sendOver(synclink::client(link), name, params, count, module);
}

void Metrics::sendOver(const std::shared_ptr<UIToSyncConnection>& client, MetricName name,
                       const Params& params, std::int64_t count, std::string_view module) {
  // Logged before the connection is tested, so the log also shows metrics that are then dropped
  // for want of a client. The log has the case name, the wire gets the text.
  LUM_LOG_INFO << "name: " << caseName(name) << ", count: " << count << ", params: " << listing(params);
  // The 0 marks a counted metric and the 1 in sendTimeType() a duration; the value that follows is
  // read accordingly.
  sendThrough(client, name, 0, count, params, module);
}

// The duration in seconds takes the place that the count has in send(). Note that it comes before
// `params` here, while the count comes after them.
void Metrics::sendTimeType(const std::weak_ptr<SyncAppLink>& link, MetricName name,
                           std::int64_t durationInSeconds, const Params& params, std::string_view module) {
  LUM_LOG_INFO << "time metric - name: " << caseName(name) << ", durationInSeconds: " << durationInSeconds
               << ", params: " << listing(params);
  sendThrough(synclink::client(link), name, 1, durationInSeconds, params, module);
}

void Metrics::sendThrough(const std::shared_ptr<UIToSyncConnection>& client, MetricName name,
                          std::int32_t type, std::int64_t value, const Params& params,
                          std::string_view module) {
  // Without a client the metric is dropped; nothing is queued or sent later.
  if (!client) {
    return;
  }
  // A metric accompanies a user action, so a std::exception from the call ends in the log and the
  // action goes on. The lambda borrows the arguments by reference and therefore has to run before
  // call() returns.
  try {
    client->call([&](auto& c) {
      c.sendMetric(std::string(module), std::string(text(name)), static_cast<uiipc::MetricType::type>(type),
                   value, paramsToRaw(params));
    });
  } catch (const std::exception& e) {
    // Here the type only selects the wording of the log line.
    if (type == 1) {
      LUM_LOG_ERROR << "Error sending time metric: " << e.what();
    } else {
      LUM_LOG_ERROR << "Error sending metric: " << e.what();
    }
  }
}

// Replaces the earlier check; an empty function removes it, after which menu selections count as
// coming from the icon. The check runs on whatever thread calls sendMenuItem().
void Metrics::setSearchWindowVisible(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(gVisibleMutex);
  gSearchWindowVisible = std::move(check);
}

void Metrics::sendMenuItem(const std::weak_ptr<SyncAppLink>& link, MetricMenuItemType itemType) {
  // The check is copied under the lock and called after its release, so it may itself call
  // setSearchWindowVisible() without a deadlock. A copy can still run just after the check was
  // replaced, so what it captures must stay valid that long.
  std::function<bool()> visible;
  {
    std::lock_guard<std::mutex> lock(gVisibleMutex);
    visible = gSearchWindowVisible;
  }
  // A selection is reported as "gear" only if a check is set and returns true, otherwise as
  // "icon". The module is this source file, whoever the caller is.
  send(link, MetricName::menuItemSelected,
       {{MetricParam::pointOfView, visible && visible() ? "gear" : "icon"},
        {MetricParam::itemType, std::string(text(itemType))}},
       1, __FILE__);
}

// An item whose id was not set has no type to report, so the field's presence flag is tested
// before the id is read.
std::optional<std::string> Metrics::itemType(const ItemInfo& item) {
  if (!item.__isset.id) {
    return std::nullopt;
  }
  // Cast to int so that a number outside the four listed ones lands in the default branch and
  // gives no type.
  switch (static_cast<int>(item.id.itemType)) {
    case 0:
      return "file";
    case 1:
      return "folder";
    case 2:
      return "legacy package";
    case 3:
      return "package";
    default:
      return std::nullopt;
  }
}

// "/a/Photo.JPG/" loses its trailing slash, then its folders, and gives "jpg"; "x.tar.gz" gives
// "gz". A lone "/" is kept by the loop, leaves an empty name after the cut and so gives nothing. A
// name ending in a dot gives nothing either.
std::optional<std::string> Metrics::fileExtension(std::string_view itemName) {
  // The last path component, trailing slashes ignored, as file URLs read it.
  while (itemName.size() > 1 && itemName.back() == '/') {
    itemName.remove_suffix(1);
  }
  if (const auto slash = itemName.rfind('/'); slash != std::string_view::npos) {
    itemName.remove_prefix(slash + 1);
  }
  const auto dot = itemName.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == itemName.size()) {
    return std::nullopt;
  }
  std::string extension(itemName.substr(dot + 1));
  // Only the ASCII letters A to Z are lowered, whatever the locale; the bytes of other UTF-8
  // characters pass through unchanged.
  for (auto& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return extension;
}

}  // namespace kiv::ui
