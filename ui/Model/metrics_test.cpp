/*
 * Checks the metric vocabulary, the senders and the item helpers against literal expected values.
 * Two tables in enum order drive the name and key mappings in both directions, so an enumerator,
 * its text and its row here must change together. For sending, a fake sync application serves a
 * path under the test's own home, a real client sends to it, and a two-way call acts as a barrier
 * before the received metrics are read. The same client is used again once the server has stopped.
 * The helpers need no server and run from tables of input and expected result, where std::nullopt
 * means no result.
 */
#include "ui/Model/metrics.h"

#include <gtest/gtest.h>

#include "ui/IPC/kivuitestsupport.h"

namespace kiv::ui {
namespace {

using N = Metrics::MetricName;
using P = Metrics::MetricParam;

// What the sync application receives: every name and key exactly, both ways.
TEST(MetricsVocabulary, NamesAndParameterKeysAsSent) {
  // The texts follow no single rule and cannot be derived from the enumerators: shareOpened is
  // SHARE_OPEN, quitDialog is QuitDialog, and uploadFailureNotificationSummaryCreated swaps two
  // words to become UPLOAD_FAILURE_SUMMARY_NOTIFICATION_CREATED. A row's position must equal its
  // enumerator's value, so a new row goes where the enumerator was declared.
  const std::vector<std::pair<N, std::string>> names{
      {N::engineFailedToStart, "engine_failed_to_start"},
      {N::gearClicked, "native_ui_gear_clicked"},
      {N::search, "native_ui_search"},
      {N::searchInFolder, "native_ui_search_in_folder"},
      {N::displayed, "native_ui_displayed"},
      {N::hideUnhideAction, "HIDE_UNHIDE_ACTION"},
      {N::hideUnhideCompositeAction, "HIDE_UNHIDE_COMPOSITE_ACTION"},
      {N::hideUnhideFtuxDismissed, "HIDE_UNHIDE_FTUX_DISMISSED"},
      {N::hideUnhidePreferencesOpened, "HIDE_UNHIDE_PREFERENCES_OPENED"},
      {N::changeVolumeLocationButtonClicked, "CHANGE_VOLUME_LOCATION_BUTTON_CLICKED"},
      {N::knownFolderRedirectionSetupWindowOpened, "KNOWN_FOLDER_REDIRECTION_SETUP_WINDOW_OPENED"},
      {N::freshInstallFtuxDismissed, "FRESH_INSTALL_FTUX_DISMISSED"},
      {N::externalDriveFtuxDismissed, "EXTERNAL_DRIVE_FTUX_DISMISSED"},
      {N::spotlightSearchFtuxDismissed, "SPOTLIGHT_SEARCH_FTUX_DISMISSED"},
      {N::knownFolderRedirectionFtuxDismissed, "KNOWN_FOLDER_REDIRECTION_FTUX_DISMISSED"},
      {N::preferencesMenuItemClicked, "PREFERENCES_MENU_ITEM_CLICKED"},
      {N::hideUnhidePreferencesFolderFetchCount, "HIDE_UNHIDE_PREFERENCES_FOLDER_FETCH_COUNT"},
      {N::hideUnhidePreferencesFolderExpansionTimeElapsed,
       "HIDE_UNHIDE_PREFERENCES_FOLDER_EXPANSION_TIME_ELAPSED"},
      {N::hideUnhideRootFolderSummary, "HIDE_UNHIDE_ROOT_FOLDER_SUMMARY"},
      {N::ftuxShown, "FTUX_SHOWN"},
      {N::itemShown, "native_ui_item_shown"},
      {N::itemOpened, "native_ui_item_opened"},
      {N::itemViewedOnKiv, "native_ui_item_viewed_on_kiv"},
      {N::itemCopiedSharedLink, "native_ui_item_copied_shared_link"},
      {N::shareOpened, "SHARE_OPEN"},
      {N::shareError, "SHARE_ERROR"},
      {N::shareUSMMetric, "SHARE_USM_METRIC"},
      {N::shareExternalBrowserLinkOpened, "SHARE_EXTERNAL_BROWSER_LINK_OPENED"},
      {N::recentItemSelected, "native_ui_recent_item_selected"},
      {N::update, "native_ui_update"},
      {N::menuItemSelected, "native_ui_menu_item_selected"},
      {N::loginHttpAuth, "login_http_auth"},
      {N::loginRetry, "login_retry"},
      {N::loginError, "login_error"},
      {N::externalBrowserLoginRetry, "external_browser_login_retry"},
      {N::externalBrowserLoginError, "external_browser_login_error"},
      {N::loginCustomUserAgent, "login_custom_user_agent"},
      {N::runawayProcessPromptBlock, "RUNAWAY_PROCESS_PROMPT_BLOCK"},
      {N::runawayProcessPromptIgnore, "RUNAWAY_PROCESS_PROMPT_IGNORE"},
      {N::externalBrowserLoginDialog, "EXTERNAL_BROWSER_LOGIN_DIALOG"},
      {N::preserveDialogWithPath, "preserve_dialog_with_path"},
      {N::oneClickResetShown, "ONE_CLICK_RESET_SHOWN"},
      {N::unableToQuitForSilentAU, "UNABLE_TO_QUIT_FOR_SILENT_AU"},
      {N::uploadFailureNotificationSummaryCreated, "UPLOAD_FAILURE_SUMMARY_NOTIFICATION_CREATED"},
      {N::uploadFailureNotificationClicked, "UPLOAD_FAILURE_NOTIFICATION_CLICKED"},
      {N::problemItemMoreInfoClicked, "PROBLEM_ITEM_MORE_INFO_CLICKED"},
      {N::thumbnailCacheInconsistentDate, "THUMBNAIL_CACHE_INCONSISTENT_DATE"},
      {N::macExternalDriveRegisterResetPrompted, "MAC_EXTERNAL_DRIVE_REGISTER_RESET_PROMPTED"},
      {N::updateOnLaunch, "update_on_launch"},
      {N::silentAutoUpdateDuration, "SILENT_AUTO_UPDATE_DURATION"},
      {N::uiLocale, "UI_LOCALE"},
      {N::quitDialog, "QuitDialog"},
      {N::kivSyncCleanupUninstallFailedAutoupdaterNotRunning,
       "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RUNNING"},
      {N::kivSyncCleanupUninstallFailedAutoupdaterNotResponsive,
       "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RESPONSIVE"},
      {N::kivSyncCleanupUninstallStarted, "KIV_SYNC_CLEANUP_UNINSTALL_STARTED"},
      {N::kivSyncCleanupUninstallCompleted, "KIV_SYNC_CLEANUP_UNINSTALL_COMPLETED"},
      {N::kivSyncCleanupUninstallFailed, "KIV_SYNC_CLEANUP_UNINSTALL_FAILED"},
      {N::kivSyncCleanupUninstallPrompt, "KIV_SYNC_CLEANUP_UNINSTALL_PROMPT"},
      {N::kivSyncCleanupUninstallRetryPrompt, "KIV_SYNC_CLEANUP_UNINSTALL_RETRY_PROMPT"},
      {N::kivSyncCleanupUninstallPromptClosed, "KIV_SYNC_CLEANUP_UNINSTALL_PROMPT_CLOSED"},
      {N::aiCenterUpdatePromptShown, "ai_center_update_prompt_shown"},
      {N::aiCenterUpdatePromptPrimaryAction, "ai_center_update_prompt_primary_action"},
      {N::aiCenterUpdatePromptDismiss, "ai_center_update_prompt_dismiss"},
      {N::openInDriveOpenSuccess, "OPEN_IN_DRIVE_OPEN_SUCCESS"},
      {N::openInDriveOpenFailed, "OPEN_IN_DRIVE_OPEN_FAILED"},
  };
  // With the order check in the loop, this proves that the rows cover the values 0 to 64 without a
  // gap or a duplicate. An enumerator inserted in the middle shifts the later ones, and then needs
  // a row at the same place and a higher count here.
  ASSERT_EQ(names.size(), 65u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, text] = names[i];
    EXPECT_EQ(static_cast<std::size_t>(name), i) << text;  // declaration order
    EXPECT_EQ(Metrics::text(name), text);
    // The reverse lookup uses the same text, so two metrics sharing one text would fail here: the
    // lookup can return only one of them.
    EXPECT_EQ(Metrics::metricName(text), name) << text;
  }
  // caseName gives the enumerator's own spelling and not the text sent: shareOpened here,
  // SHARE_OPEN from text().
  EXPECT_EQ(Metrics::caseName(N::menuItemSelected), "menuItemSelected");
  EXPECT_EQ(Metrics::caseName(N::shareOpened), "shareOpened");

  // Some keys differ from the enumerator by more than letter case: pointOfView is sent as fq_rm,
  // and tag_reason as metric_tags_reason.
  const std::vector<std::pair<P, std::string>> params{
      {P::pointOfView, "fq_rm"},
      {P::itemType, "item_type"},
      {P::itemExtension, "item_extension"},
      {P::track, "track"},
      {P::itemName, "item_name"},
      {P::status, "status"},
      {P::tag_reason, "metric_tags_reason"},
      {P::tag_category, "metric_tags_category"},
      {P::tag_status, "metric_tags_status"},
      {P::user_response, "user_response"},
      {P::numeric_value, "numeric_value"},
      {P::sync_item_count, "sync_item_count"},
      {P::msynced_folders_count, "msynced_folders_count"},
      {P::initial_scanned_items_count, "initial_scanned_items_count"},
      {P::deleted_scanned_items_count, "deleted_scanned_items_count"},
      {P::detected_changes_count, "detected_changes_count"},
      {P::source, "source"},
      {P::open, "open"},
      {P::error, "error"},
      {P::upload, "upload"},
      {P::download_time, "download_time"},
      {P::kiv_id, "kiv_id"},
      {P::failure_reason, "failure_reason"},
      {P::url, "url"},
  };
  // The same proof as for the names, over the values 0 to 23.
  ASSERT_EQ(params.size(), 24u);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& [param, text] = params[i];
    EXPECT_EQ(static_cast<std::size_t>(param), i) << text;
    EXPECT_EQ(Metrics::text(param), text);
    EXPECT_EQ(Metrics::metricParam(text), param) << text;
  }

  // Near misses that must not match: the empty text, a guess made from the enumerator shareOpened,
  // a wrong letter case, an enumerator's name in place of its key, and a key in upper case. Both
  // lookups are therefore exact.
  for (const char* unknown : {"", "SHARE_OPENED", "native_ui_Search", "pointOfView", "FQ_RM"}) {
    EXPECT_EQ(Metrics::metricName(unknown), std::nullopt) << unknown;
    EXPECT_EQ(Metrics::metricParam(unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(Metrics::text(Metrics::MetricItemOpenedPointOfView::context_menu), "context_menu");
  EXPECT_EQ(Metrics::itemOpenedPointOfView("keyboard"), Metrics::MetricItemOpenedPointOfView::keyboard);
  EXPECT_EQ(Metrics::itemInteractionReason("recents"), Metrics::MetricItemInteractionReason::recents);
  // Letter case counts in this lookup too.
  EXPECT_EQ(Metrics::itemInteractionReason("Recents"), std::nullopt);
  EXPECT_EQ(Metrics::text(Metrics::MetricMenuItemType::problem_items), "problem_items");
  EXPECT_EQ(Metrics::text(Metrics::MetricMenuItemType::preferences), "preferences");
}

TEST(MetricsSending, CountsAndTimesReachTheSyncApplicationWithTheirKeys) {
  kiv::test::ScopedHome home;
  const auto path = (home.home() / ".Kiv_EngineServer").string();
  test::FakeSyncApp sync(path);
  auto client = std::make_shared<UIToSyncConnection>(path);

  // The keys are given as enumerators and must arrive as fq_rm and metric_tags_reason, so the
  // translation is also checked on the way out.
  Metrics::sendThrough(client, N::shareOpened, 0, 1, {{P::pointOfView, "gear"}, {P::tag_reason, "x"}}, "mod");
  Metrics::sendThrough(client, N::silentAutoUpdateDuration, 1, 42, {}, "upd");
  // A two-way call after the one-way ones: they have been handled.
  client->call([](auto& c) { return c.processId(); });
  // One-way sends do not wait for the handler, so reading before the two-way call could find fewer
  // than two metrics.
  const auto sent = sync.handler().metrics();
  // Fatal on purpose: the checks below index sent[0] and sent[1], which a shorter result would not
  // have.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].module, "mod");
  EXPECT_EQ(sent[0].name, "SHARE_OPEN");
  EXPECT_EQ(sent[0].type, 0);
  EXPECT_EQ(sent[0].value, 1);
  EXPECT_EQ(sent[0].params,
            (std::map<std::string, std::string>{{"fq_rm", "gear"}, {"metric_tags_reason", "x"}}));
  EXPECT_EQ(sent[1].name, "SILENT_AUTO_UPDATE_DURATION");
  EXPECT_EQ(sent[1].type, 1);
  EXPECT_EQ(sent[1].value, 42);
  EXPECT_TRUE(sent[1].params.empty());

  // Without a link, or over a broken one, a metric is dropped without a failure.
  Metrics::sendThrough(nullptr, N::search, 0, 1, {}, "m");
  // {} is an empty weak_ptr. Locking it gives nullptr, just as for a link that has already been
  // destroyed.
  Metrics::send({}, N::search);  // no application
  Metrics::sendMenuItem({}, Metrics::MetricMenuItemType::quit);
  // From here on the client outlives its server, so the next sends go over a link that was good
  // before.
  sync.stop();
  Metrics::sendThrough(client, N::search, 0, 1, {}, "m");
  // A second send over the same client meets whatever state the first one left behind, and must be
  // just as quiet.
  Metrics::sendThrough(client, N::search, 0, 1, {}, "m");
}

TEST(MetricsHelpers, FileExtensionsAndItemTypes) {
  // Only the last dot of the last path component counts: archive.tar.gz gives gz, while the dot in
  // a/b.c/name belongs to a folder. A leading dot, as in .profile, starts no extension, and a
  // trailing one leaves nothing after it. In the last row T and X are lower-cased but the two
  // bytes between them stay as they are, so only ASCII letters change.
  const std::vector<std::pair<std::string, std::optional<std::string>>> extensions{
      {"Report.PDF", "pdf"},      {"archive.tar.gz", "gz"},    {"README", std::nullopt},
      {".profile", std::nullopt}, {"trailing.", std::nullopt}, {"a/b.c/name", std::nullopt},
      {"dir/x.Key", "key"},       {"", std::nullopt},          {"caf\xc3\xa9.T\xc3\x89X", "t\xc3\x89x"},
  };
  for (const auto& [name, extension] : extensions) {
    EXPECT_EQ(Metrics::fileExtension(name), extension) << name;
  }
  // The first member is the identifier's type number. 7 stands for a type without a text, and
  // std::nullopt for an item that gets no identifier.
  const std::vector<std::pair<std::optional<int>, std::optional<std::string>>> types{
      {0, "file"},    {1, "folder"},     {2, "legacy package"},
      {3, "package"}, {7, std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [type, text] : types) {
    ItemInfo item;
    // Without a type the identifier is never set, which is a different case from an identifier of
    // an unknown type, though both must give nothing.
    if (type) {
      ItemIdentifier id;
      id.__set_id("1");
      // The cast goes through the field's own type, so the table can hold plain numbers, including
      // 7.
      id.__set_itemType(static_cast<decltype(id.itemType)>(*type));
      item.__set_id(id);
    }
    EXPECT_EQ(Metrics::itemType(item), text) << type.value_or(-1);
  }
}

}  // namespace
}  // namespace kiv::ui
