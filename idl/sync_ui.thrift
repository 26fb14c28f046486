/*
 * The menu-bar application's channels with the main sync application:
 * UIToSync (the menu-bar application calls; the sync application serves on the
 * pipe SyncPipeName) and SyncToUI (the sync application calls; the menu-bar
 * application serves on UIPipeName). Method order is the order of the
 * handlers' operations; append, never insert.
 *
 * Every record field is optional on the wire: a record writes only the fields it
 * has set and reads whatever arrives, skipping ids it does not know and fields
 * of another type. Fields marked "required" are the ones the binding's
 * validation reports when they are unset (ui/IPC/kivipc.h); reading never
 * demands them. Enumerations travel as i32 and keep any value a peer sends.
 */

include "item.thrift"

namespace cpp kiv.uiipc
namespace py sync_ui

const string SyncPipeName = "EngineServer"
const string UIPipeName = "UIServer"
const string LoginFlowWebKit = "WebKit"
const string LoginFlowExternalBrowser = "ExternalBrowser"
const i32 RecentsBatchSize = 5
const i32 RecentsLimit = 20
const string ShieldClassificationPolicy = "SHIELD_CLASSIFICATION"
const string ShieldMaliciousContentPolicy = "SHIELD_MALICIOUS_CONTENT"
const string UnknownPolicy = "UNKNOWN"

enum ItemType {
  FILE = 0,
  FOLDER = 1,
  LEGACY_FUSE_PACKAGE = 2,
  MAC_PACKAGE = 3
}

// Every identifier the drive builds belongs to its one file system.
enum FileSystem {
  DRIVE = 1
}

enum HiddenState {
  UNHIDDEN = 0,
  MIXED = 1,
  HIDDEN = 2
}

enum LoginStatus {
  LOGGED_IN = 0,
  NOT_LOGGED_IN = 1
}

enum OnlineStatus {
  ONLINE = 0,
  OFFLINE = 1
}

// Passed on to the status listeners, which do not act on it; the sync application owns the values.
enum ApplicationStatus {
}

enum KivItemRequestReturnCode {
  SUCCESS = 0,
  OFFLINE = 1,
  TIMEOUT = 2
}

// The other codes are the sync application's; this side only logs them.
enum FolderChildrenReturnCode {
  TIMEOUT = 5
}

// 4 and 5: the item cannot be opened locally.
enum ShellReturnCode {
  SUCCESS = 0,
  TIMEOUT = 3
}

enum ThumbnailRequestReturnCode {
  SUCCESS = 0
}

// The engine's enumeration of the same name, value for value.
enum ProblemItemReason {
  NONE = 0,
  PERMISSION_ERROR_CANNOT_MOVE_ITEM = 1,
  READONLY_MOVE_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 2,
  READONLY_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 3,
  PERMISSION_ERROR_CANNOT_RENAME_ITEM = 4,
  READONLY_RENAME_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 5,
  READONLY_EDIT_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 6,
  PERMISSION_ERROR_CANNOT_UPLOAD_ITEM = 7,
  ACCESS_EXCEPTION_EKM = 8,
  CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE = 9,
  CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 10,
  DEPENDENCY_FAILED = 11,
  ITEM_DELETED = 12,
  ITEM_LOCKED = 13,
  ITEM_LOCKED_LOCALLY = 14,
  ITEM_LOCKED_AGAINST_DOWNLOADS = 15,
  ITEM_NAME_IN_USE = 16,
  FOLDER_NOT_EMPTY = 17,
  LEGACY_PACKAGE_DOWNLOAD_DISABLED = 18,
  NETWORK_ERROR = 19,
  PACKAGE_DOWNLOAD_DISABLED = 20,
  PACKAGE_UPLOAD_DISABLED = 21,
  LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION = 22,
  PARENT_ITEM_DELETED = 23,
  TREE_LOOP_ERROR = 24,
  TREE_LOOP_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 25,
  PERMISSION_ERROR = 26,
  QUOTA_EXCEEDED = 27,
  QUOTA_EXCEEDED_FOR_FREE_USER = 28,
  RETRY_AFTER = 29,
  TOO_LARGE = 30,
  TOO_LARGE_FOR_FREE_USER = 31,
  TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED = 32,
  TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED = 33,
  UNKNOWN = 34,
  UNSUPPORTED_NAME = 35,
  UNSUPPORTED_TYPE = 36,
  WEB_ONLY_DOCUMENT = 37,
  ITEM_NOT_READY = 38,
  VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE = 39,
  DOWNLOAD_ERROR_UNKNOWN = 40,
  HD_CAP_REACHED = 41,
  PERMISSION_ERROR_EXCLUSIVE_FILE_HANDLE = 42,
  CONNECTION_ERROR = 43,
  OFFLINE = 44,
  TIMEOUT = 45,
  UNEXPECTED_SIZE = 46,
  PERMISSION_ERROR_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY = 47,
  PERMISSION_ERROR_FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY = 48,
  PERMISSION_ERROR_FORBIDDEN_BY_UNKNOWN_POLICY = 49,
  SHIELD_CLASSIFICATION_POLICY_MOVE_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 50,
  SHIELD_CLASSIFICATION_POLICY_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 51,
  SHIELD_MALICIOUS_POLICY_MOVE_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 52,
  SHIELD_MALICIOUS_POLICY_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 53,
  UNKNOWN_POLICY_MOVE_RECOVERY_FAILURE_OPEN_FILE_HANDLE = 54,
  UNKNOWN_POLICY_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 55,
  COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY = 56,
  COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY = 57,
  COPY_FORBIDDEN_BY_UNKNOWN_POLICY = 58,
  GSUITE_LOCAL_CREATE_EDIT_FORBIDDEN = 59,
  UNSUPPORTED_ITEM_LOCAL_CREATE_EDIT_FORBIDDEN = 60,
  INFORMATION_BARRIER_POLICY = 61,
  INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM = 62,
  INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM = 63,
  INFORMATION_BARRIER_POLICY_MOVE_RECOVERY_FAILURE_SOURCE_PARENT_DELETED = 64,
  GSUITE_LOCAL_RENAME_FORBIDDEN = 65,
  UNSUPPORTED_ITEM_LOCAL_RENAME_FORBIDDEN = 66,
  USER_CONSENT_REQUIRED_TO_DELETE_ITEM = 67,
  USER_CONSENT_REQUIRED_TO_MOVE_ITEM = 68,
  MOVE_LARGE_FOLDER_REJECTION_FAILED_OPEN_FILE_HANDLE = 69,
  MOVE_LARGE_FOLDER_REJECTION_FAILED_SOURCE_PARENT_DELETED = 70,
  MOVE_LARGE_FOLDER_REJECTION_FAILED = 71,
  MOVE_REJECTION_FAILED_OPEN_FILE_HANDLE = 72,
  MOVE_REJECTION_FAILED_SOURCE_PARENT_DELETED = 73,
  MOVE_REJECTION_FAILED = 74,
  FOLDER_REDIRECTION_REMOTE_OP_DENIED = 75,
  USER_CONSENT_REQUIRED_TO_UPLOAD_LARGE_FILE = 76,
  LARGE_FILE_UPLOAD_DECLINED = 77,
  USER_CANCELLED = 78
}

// 11, 12, 18, 19, 27, 32, 33 and 43 have no prompt.
enum PromptType {
  LOGIN = 0,
  READ_ONLY_EDIT_SAVED_AS_COPY = 1,
  READ_ONLY_EDIT_CLOSE_FILE = 2,
  MOVE_DENIED_CLOSE_FILE = 3,
  RENAME_DENIED_CLOSE_FILE = 4,
  MOVE_DENIED_RECOVER_BY_COPY = 5,
  MOVE_FORBIDDEN_BY_POLICY_CLOSE_FILE = 6,
  MOVE_FORBIDDEN_BY_POLICY_PARENT_DELETED = 7,
  LOGIN_EXPIRED = 8,
  KEXT_RESTART_REQUIRED = 9,
  KEXT_LOAD_FAILED = 10,
  DEVICE_LIMIT_EXCEEDED = 13,
  KEYCHAIN_ACCESS_FAILED = 14,
  RUNAWAY_PROCESS = 15,
  SYNC_CLEANUP_STATE = 16,
  DEBUG_SHOW_UI = 17,
  USERNAME_REASSIGNED_LOGOUT = 20,
  SWITCH_ACCOUNT_LOGOUT = 21,
  IGNORED_ITEM = 22,
  RESET_CONTENT = 23,
  RESET_CONTENT_PRESERVED = 24,
  MOUNT_VOLUME_CHANGED_PRESERVED_CONTENT = 25,
  UNSYNCED_CONTENT_PRESERVED = 26,
  SEND_TO_SIGN_FAILED = 28,
  OPEN_URL_FAILED = 29,
  CONFIRM_BULK_DELETE = 30,
  CONFIRM_BULK_MOVE = 31,
  MOVE_TO_DEFAULT_LOCATION = 34,
  CONFIRM_MOVE_EXTERNAL = 35,
  CONFIRM_MOVE_TRANSFER_OWNERSHIP = 36,
  CONFIRM_MOVE_REMOVE_COLLABORATORS = 37,
  CONFIRM_MOVE_CHANGE_OWNER = 38,
  CHANGING_KIV_MOUNT_VOLUME_SUCCEEDED = 39,
  HIDE_OFFLINE_ITEM_WARNING = 40,
  SHARE = 41,
  SHARE_FAILED = 42,
  STALE_OFFICE_FILE = 44,
  AX_CENTER_UNSUPPORTED = 45,
  API_VERSION_BLOCKED_UPDATE_READY = 46,
  API_VERSION_BLOCKED_MANUAL_DOWNLOAD = 47,
  OPEN_WITH_APP_FAILED = 48,
  CONFIRM_LARGE_FILE_UPLOAD = 49,
  KNOWN_FOLDER_REDIRECTION_PRESERVED_CONTENT = 50,
  ACCOUNT_MISMATCH = 51,
  KNOWN_FOLDER_REDIRECTION_PARENT_DELETED_REMOTELY = 52,
  KNOWN_FOLDER_REDIRECTION_PARENT_DELETED_RELEASING = 53,
  UPDATE_REQUIRED = 54
}

enum NotificationType {
  PROBLEM_ITEMS = 0,
  SHARE_ERROR = 1,
  ITEM_NOT_YET_UPLOADED = 2,
  CONFLICT_RENAMED = 3,
  LOCK_RESULT = 4,
  KEYCHAIN_ACCESS_ERROR = 5,
  COPY_LINK_RESULT = 6,
  INSUFFICIENT_PERMISSIONS = 7,
  OPEN_ITEM_FAILED = 8,
  NOTE_DOCUMENT_CREATION_FAILED = 9,
  WHITEBOARD_DOCUMENT_CREATION_FAILED = 10,
  OPEN_FILE_OFFLINE = 11,
  OPEN_FOLDER_OFFLINE = 12,
  LOW_DISK_SPACE_MULTIPLE = 13,
  LOW_DISK_SPACE = 14,
  FORBIDDEN_BY_ACCESS_POLICY = 15,
  MAC_PACKAGE_UPLOAD_PROBLEM = 16,
  LEGACY_FUSE_PACKAGE_UPLOAD_PROBLEM = 17,
  RETRY_PROBLEM_ITEMS_OFFLINE = 18,
  OPEN_PERMISSION_DENIED = 19,
  SEARCH_IN_FOLDER_FAILED = 20,
  TOO_LARGE_PROBLEM = 21,
  QUOTA_EXCEEDED = 22,
  GSUITE_RENAME_BLOCKED = 23,
  REFRESH_RESULT = 24,
  UNSUPPORTED_RENAME_BLOCKED = 25,
  IGNORABLE_FOLDER_RENAME_BLOCKED = 26,
  INFORMATION_BARRIER_BLOCKED = 27,
  FOLDER_OFFLINE_ACCESS_DISABLED = 28,
  ITEMS_OFFLINE_ACCESS_DISABLED = 29,
  UPDATE_SUCCESS_WITHOUT_WHATS_NEW = 30,
  UPDATE_SUCCESS = 31,
  SILENT_UPDATE_PENDING = 32,
  LOGS_SENT = 33,
  SEND_TO_SIGN_INITIATED = 34,
  UPLOAD_FAILURE_POPOVER = 35,
  HIDE_STARTED = 36,
  HIDE_COMPLETED = 37,
  HIDE_FAILED = 38,
  HIDE_FAILED_RETRY_IN_PREFERENCES = 39,
  HIDE_FAILED_UPLOAD_PROBLEM = 40,
  HIDE_FAILED_UPLOAD_PROBLEM_MULTIPLE = 41,
  UNHIDE_FAILED = 42,
  HIDDEN_NAME_CONFLICT_RENAMED = 43,
  COLLABORATED_FOLDER_MOVE_BLOCKED = 44,
  AI_ITEMS_UNAVAILABLE = 45,
  HIDE_UNHIDE_FEATURE_REMINDER = 46,
  OPEN_FOLDERS_FAILED = 47,
  LOGIN_COMPLETE = 48
}

// 5 and 6 are not shown on request.
enum PopoverNotificationType {
  CANVAS_FIRST = 0,
  CANVAS_FOLLOW_UP = 1,
  HIDE_UNHIDE = 2,
  THUMBNAILS = 3,
  SEND_TO_SIGN = 4,
  DISCOVERABILITY = 7,
  CLOUD_FILES = 8,
  SHARE_FTUX = 9,
  AX_CENTER_IN_WEB_FTUX = 10
}

enum StringID {
  COPY_SHARED_LINK = 0,
  EMAIL_SHARED_LINK = 1,
  VIEW_ON_WEB = 2,
  MANAGE_COLLABORATORS = 3,
  LOCK_FILE = 4,
  UNLOCK_FILE = 5,
  MAKE_AVAILABLE_OFFLINE = 6,
  MAKE_AVAILABLE_ONLINE_ONLY = 7,
  CREATE_NOTE = 8,
  CREATE_CANVAS = 9,
  CANNOT_SYNC_IGNORED_ITEM = 10,
  CANNOT_SYNC_PROBLEM_ITEM = 11,
  SYNC_STATUS = 12,
  SHARE = 13,
  SYNC_ARCHIVE_FOLDER_NAME = 14,
  SEARCH_IN_FOLDER = 15,
  REFRESH_FILE = 16,
  REFRESH_FOLDER = 17,
  SEND_TO_SIGN = 18,
  MOVE = 19,
  CANCEL = 20,
  REMOVE_ITEM_SUBTITLE = 21,
  REMOVE_TITLE = 22,
  REMOVE_ITEMS_SUBTITLE = 23,
  MOVE_INTO_DRIVE_SUBTITLE = 24,
  MOVE_INTO_DRIVE_TITLE = 25,
  PREFERENCES = 26,
  HIDE_FILE = 27,
  HIDE_FOLDER = 28,
  HIDE_CONTENT = 29,
  ASK_AI = 30,
  SUMMARIZE_WITH_AI = 31,
  OPEN_WITH_CLAUDE_CODE = 32,
  OPEN_WITH_CLAUDE_COWORK = 33,
  OPEN_WITH_CURSOR = 34,
  OPEN_WITH_CODEX = 35,
  OPEN_WITH_CHATGPT = 36
}

// Every other value opens the crash form.
enum SendFeedbackReason {
  CRASH = 0,
  AUTOUPDATE_FAILED = 1,
  CRASH_WITH_OPEN_HANDLES_IN_KIV_DRIVE = 2,
  CRASH_WITH_NEWER_DB_VERSION = 3,
  EXIT_WITH_INVALID_PROXY_CONFIG = 4,
  CRASH_WITH_ENGINE_TARNEL_OUT_OF_SYNC = 5,
  CRASH_WITH_TARNEL_DB_CORRUPT = 6,
  CRASH_WITH_ENGINE_TARNEL_DB_INCONSISTENCY = 7,
  EXIT_WITH_BLOCKED_PROTOCOL_ERROR = 8,
  EXIT_WITH_INVALID_MOUNT_POINT = 10,
  EXIT_WITH_MOUNT_POINT_IN_USE_BY_OTHER = 11,
  EXIT_WITH_FPE_NOT_SUPPORTED = 12,
  CRASH_REPORT_DETECTED = 13,
  FAILED_TO_REGISTER_FPE = 14,
  FPE_DOMAIN_DETECTED_ON_NEW_INSTALL = 15,
  FPE_BACKING_STORE_IDENTITY_MISMATCH = 16,
  FPE_DOMAIN_MISMATCH = 17,
  FPE_DB_MISMATCH_STATE_DETECTED = 18,
  FPE_ITEM_TYPE_MISMATCH = 19,
  FPE_MAX_ITEM_COUNT_FOR_WORKING_SET_EXCEEDED = 20,
  FPE_REUPLOADER_DETECTED = 21,
  FPE_PARENT_TYPE_NOT_FOLDER = 22,
  FPE_FETCH_CONTENTS_FOR_ITEM_ON_FOLDER = 23,
  FPE_FAILED_ADD_DOMAIN_FOLDER_ALREADY_EXISTS = 24,
  FPE_CRASH_WITH_ENGINE_TARNEL_OUT_OF_SYNC = 25,
  FPE_CRASH_WITH_TARNEL_DB_CORRUPT = 26,
  FPE_CRASH_WITH_ENGINE_TARNEL_DB_INCONSISTENCY = 27,
  ONE_CLICK_AUTO_RESET_FAILED = 28,
  PRESERVE_UNSYNCED_CONTENT_FAILED = 29,
  PLATFORM_SPECIFIC_DATA_CLEANUP_FAILED = 30,
  CRASH_WITH_REMOTE_RESET_REQUESTED = 31,
  FAILED_TO_REGISTER_FPE_FOR_EXTERNAL_DRIVE = 35,
  FAILED_TO_GET_STATE_STORE_PATH_FOR_EXTERNAL_DRIVE = 36,
  EXTERNAL_DRIVE_NOT_MOUNTED = 37,
  CANNOT_ACCESS_STATE_STORE_FOR_EXTERNAL_DRIVE = 38,
  INCOMPLETE_LOGOUT_DETECTED = 44
}

// 3 and 4: sending ended without success.
enum SendFeedbackStatus {
  COMPRESSING = 0,
  SENDING = 1,
  SENT = 2
}

enum SyncCleanupState {
  IN_PROGRESS = 0,
  COMPLETE = 1,
  COMPLETE_WITH_LEFTOVERS = 2
}

// 2 is not used by this side.
enum ShareFailureReason {
  SERVER_ERROR = 0,
  NETWORK_UNAVAILABLE = 1,
  ITEM_NOT_AVAILABLE = 3,
  UNEXPECTED_ERROR = 4
}

enum OpenUrlActionType {
  EXTERNAL_BROWSER_LOGIN = 0,
  GENERIC = 1
}

enum KnownFolderSyncState {
  UNAVAILABLE = 0,
  AVAILABLE = 1,
  CLAIMING = 2,
  REDIRECTED = 3,
  ERROR = 4
}

// Any other value is a general set-up error.
enum KnownFolderSyncErrorCode {
  NONE = 0,
  MIGRATION_INTERRUPTED = 1
}

enum QuitReason {
  QUIT = 0,
  LOGOUT = 1,
  PRESERVE_AND_LOGOUT = 2
}

// The engine's enumeration of the same name, value for value.
enum MetricType {
  COUNT = 0,
  TIME = 1
}

struct NetworkActivityInfo {
  1: optional i32 uploadFilesRemaining,
  2: optional i64 uploadBytesRemaining,
  3: optional i32 uploadTimeRemaining,     // seconds; 0 or less: still being estimated
  4: optional i32 downloadFilesRemaining,
  5: optional i64 downloadBytesRemaining,
  6: optional i32 downloadTimeRemaining,   // seconds; 0 or less: still being estimated
  7: optional i64 uploadBytesPerSecond,
  8: optional i64 downloadBytesPerSecond
}

struct Transfer {
  1: optional string name,
  2: optional i64 size,             // negative: not known
  3: optional i64 bytesCompleted,   // 0 or less: pending
  4: optional i64 syncEventSeqNo    // the argument of cancelUpload
}

struct TransferSnapshot {
  1: optional list<Transfer> uploadFiles,
  2: optional list<Transfer> downloadFiles,
  3: optional i32 problemItemsCount,
  4: optional i64 globalFileTotalCount,
  5: optional i64 globalFileCompletedCount,
  6: optional i64 globalByteTotalCount,
  7: optional i64 globalByteCompletedCount,
  8: optional i64 downloadGlobalFileTotalCount,
  9: optional i64 downloadGlobalFileCompletedCount,
  10: optional i64 downloadGlobalByteTotalCount,
  11: optional i64 downloadGlobalByteCompletedCount
}

struct Feedback {
  1: optional bool sendLogs,
  2: optional bool sendSysdiagnose,
  3: optional bool checkboxChecked,
  4: optional bool reset,
  5: optional bool logout
}

struct EngineFeatures {
  1: optional bool mfoEnabled,
  2: optional string kivRootPath,
  3: optional bool fpeEnabled,
  4: optional bool coAuthEnabled,
  5: optional bool coAuthOnboardingEnabled,
  6: optional bool coAuthOnboardingWithDeepLinkEnabled,
  7: optional bool cfEnabled,
  8: optional bool sendToSignEnabled,
  9: optional bool improveUploadFailureExperienceEnabled,
  10: optional bool fpeCollectSysdiagnoseEnabled,
  11: optional bool hideUnhideEnabled,
  12: optional bool externalDriveEnabled,
  13: optional bool hideUnhidePreferencesFilterEnabled,
  14: optional bool launchAxInWebEnabled,
  15: optional bool launchSummarizeInWebEnabled,
  16: optional bool usmEnabled,
  17: optional bool aiCenterIsUnsupported,
  18: optional bool aiCenterSoonBeUnsupported,
  19: optional bool desktopAXCenterEnabled,
  20: optional bool spotlightSearchIntegrationEnabled,
  21: optional bool macKnownFolderRedirectionEnabled,
  22: optional bool uploadCancellationEnabled
}

struct ItemInfoResult {
  1: optional item.ItemInfo item,   // meaningful only when errorCode is 0
  2: optional i32 errorCode         // 0: found; any other value is a failure
}

struct SearchResults {
  1: optional KivItemRequestReturnCode code,
  2: optional list<item.ItemInfo> results
}

struct FolderChildrenResults {
  1: optional FolderChildrenReturnCode code,
  2: optional list<item.ItemInfo> results,
  3: optional bool folderFetchRequired
}

struct RecentItemInfo {
  1: optional item.ItemInfo item,
  2: optional bool shareable
}

struct RecentsResults {
  1: optional KivItemRequestReturnCode code,
  2: optional list<RecentItemInfo> results
}

struct ProblemItem {
  1: optional item.ItemInfo item,            // its path ends with the item's own name
  2: optional list<ProblemItemReason> reasons
}

struct ProblemItemCount {
  1: optional i32 all,
  2: optional i32 localOnly
}

struct OpenFile {
  1: optional string sysPath,
  2: optional string appName
}

// The user's answer to a prompt: never printed in logs (kivipc.h).
struct PromptResponse {
  1: optional string clickedButtonName,
  2: optional bool checkboxChecked
}

struct KnownFolderRedirectionResult {
  1: optional bool success,        // required
  2: optional string errorMessage
}

struct SyncCleanupProgress {
  1: optional SyncCleanupState state,
  2: optional i32 numberOfFilesChecked,
  3: optional i32 totalNumberOfFilesChecked,
  4: optional i64 freedBytes
}

struct SendFeedbackInfo {
  1: optional SendFeedbackStatus status,
  2: optional i32 progress,
  3: optional string filePath
}

struct CoAuthOnboardingSetupInfo {
  1: optional bool result,
  2: optional i32 scriptType
}

struct OpenAXCenterContext {
  1: optional string fileId,
  2: optional string folderId,
  3: optional string fileExtension,
  4: optional i32 promptType        // 0: a summary; unset: an open question
}

service UIToSync {
  oneway void uiReady(1: bool abort),
  oneway void quit(1: QuitReason reason),
  i32 processId(),
  NetworkActivityInfo networkActivity(),
  TransferSnapshot fileTransfers(),
  bool hasActiveOnDemandDownloads(),
  bool hasOpenIWorkSessions(),
  i32 search(1: string terms, 2: item.ItemIdentifier folder, 3: i32 maxResults),
  bool searchMore(1: i32 requestId, 2: i32 maxResults),
  i32 getFolderChildren(1: item.ItemIdentifier folder),
  oneway void writeHiddenStates(1: list<item.ItemIdentifier> itemsToHide,
                                2: list<item.ItemIdentifier> newMixedItems,
                                3: list<item.ItemIdentifier> itemsToUnhide),
  void writeHiddenStatesSyncNoMetrics(1: list<item.ItemIdentifier> itemsToHide,
                                      2: list<item.ItemIdentifier> newMixedItems,
                                      3: list<item.ItemIdentifier> itemsToUnhide),
  i32 recents(),
  i32 sysPath(1: item.ItemIdentifier id),
  i32 thumbnail(1: item.ItemIdentifier id, 2: i32 minSize),
  ItemInfoResult itemInfo(1: string sysPath),
  map<string, i32> getHiddenStates(1: list<item.ItemIdentifier> itemIds),
  i32 openFiles(),
  oneway void showInWebApp(1: item.ItemIdentifier itemIdentifier, 2: string itemName),
  oneway void copySharedLink(1: item.ItemIdentifier itemIdentifier, 2: string itemName),
  oneway void copySharedLinkForItemsAccessibleViaSharedLinkOnly(1: string sharedLink, 2: string itemName),
  oneway void launchShareDialog(1: item.ItemIdentifier itemIdentifier),
  oneway void reportShareDialogFailure(1: item.ItemIdentifier itemIdentifier,
                                       2: ShareFailureReason failureReason, 3: string action),
  oneway void emailSharedLink(1: item.ItemIdentifier itemIdentifier, 2: string emailData),
  oneway void openWebApp(),
  oneway void handleOpeningUrlFailure(1: OpenUrlActionType actionType, 2: string exceptionMessage),
  oneway void sendMetric(1: string moduleName, 2: string metricName, 3: MetricType metricType,
                         4: i64 metricValue, 5: map<string, string> keyValuePairs),
  list<ProblemItem> problemItems(1: bool includeDependencyFailures, 2: bool localOnly),
  oneway void sendFeedback(1: Feedback feedback),
  oneway void sendFeedbackTransferClosed(),
  oneway void showPromptResponse(1: i32 requestId, 2: PromptResponse response),
  oneway void waitForConfiguredVolumeMountedResponse(),
  bool fuseKextIsLoadable(),
  bool startSyncCleanup(),
  bool cleanSyncSupportFiles(),
  string syncSysPath(),
  oneway void retryProblemItems(),
  bool officeVersionSupportsCoAuth(),
  CoAuthOnboardingSetupInfo runCoAuthoringAutoProvisioningScript(),
  bool isCoAuthoringSetupCompleted(),
  oneway void noUIControlledPopoverFTUXWasShownAtStartup(),
  oneway void popoverClosed(1: PopoverNotificationType popoverNotificationType),
  oneway void mountVolumeChanged(1: string volume_uuid, 2: bool preserve_unsynced_content),
  string getWebappUrl(),
  oneway void openAXCenter(1: i32 requestedFrom, 2: OpenAXCenterContext context),
  oneway void volumeMountStateChanged(1: bool currently_mounted),
  KnownFolderRedirectionResult setFolderSyncEnabled(1: bool enabled),
  bool getSkipShareDialogOnCopySharedLink(),
  oneway void setSkipShareDialogOnCopySharedLink(1: bool enabled),
  oneway void cancelUpload(1: i64 syncEventSeqNo)
}

service SyncToUI {
  oneway void engineReady(),
  oneway void waitForConfiguredVolumeMounted(),
  oneway void onlineStatus(1: OnlineStatus onlineStatus),
  oneway void loginStatus(1: LoginStatus loginStatus),
  string lastUsedLoginFlow(),
  oneway void applicationStatus(1: ApplicationStatus applicationStatus),
  oneway void searchResponse(1: i32 requestId, 2: SearchResults searchResults),
  oneway void folderChildrenResponse(1: i32 requestId, 2: FolderChildrenResults folderChildrenResults),
  oneway void recentsResponse(1: i32 requestId, 2: RecentsResults recentsResults),
  oneway void sysPathResponse(1: i32 requestId, 2: string sysPath, 3: ShellReturnCode shellReturnCode),
  oneway void thumbnailResponse(1: i32 requestId, 2: binary thumbnail,
                                3: ThumbnailRequestReturnCode returnCode),
  oneway void openFilesResponse(1: i32 requestId, 2: list<OpenFile> openFiles),
  oneway void problemItemsChanged(1: ProblemItemCount count),
  Feedback requestFeedback(1: SendFeedbackReason reason),
  oneway void sendFeedbackStatus(1: SendFeedbackInfo info),
  oneway void showNotification(1: NotificationType notificationType, 2: map<string, string> data),
  i32 showPrompt(1: PromptType promptType, 2: map<string, string> data),
  oneway void showPopoverNotification(1: PopoverNotificationType popoverNotificationType),
  map<StringID, string> getStrings(1: list<StringID> stringIds),
  bool isUpdateAvailable(),
  oneway void sendSyncCleanupProgress(1: SyncCleanupProgress progress),
  oneway void searchInFolder(1: item.ItemInfo folder),
  oneway void openLocalItem(1: string sysPath, 2: map<string, string> openMetricArgs),
  oneway void showPreferences(),
  oneway void closePrompt(1: PromptType promptType, 2: i32 requestId),
  string getWebView2Version(),
  oneway void updateFeatureFlips(1: EngineFeatures features),
  oneway void showAboutDialog(),
  oneway void showKivDriveSearch(),
  oneway void showDesktopAXCenter(1: string contextQuery),
  oneway void showFTUX(),
  oneway void showKivDriveProblemItems(),
  oneway void showTransfers(),
  oneway void folderSyncStateChanged(1: KnownFolderSyncState state, 2: KnownFolderSyncErrorCode errorCode)
}
