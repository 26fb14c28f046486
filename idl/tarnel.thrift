/*
 * The engine's own vocabulary and the SyncToTarnel service, through which the
 * main sync application drives the engine. Method order is the order of the
 * handler's operations; append, never insert.
 */

include "shared.thrift"
include "cloudprovidercontextmenuitem.thrift"
include "nodemetadata.thrift"
include "download_error_reason.thrift"

namespace cpp kiv

// The engine's process exit status. 1 is left to failures before the log is
// open and 5 is retired.
enum TarnelExitCode {
  NORMAL_EXIT = 0,
  NO_DEVICE_SLOT_AVAILABLE = 2,
  OPEN_FILE_HANDLES = 3,
  DB_MIGRATION_NEWER_VERSION = 4,
  DB_CORRUPTED = 6,
  FAILED_TO_REGISTER_FPE = 7,
  CBFS_DRIVER_NOT_LOADED = 8,
  FAILED_TO_REMOVE_FPE_DOMAIN = 9,
  MOUNT_POINT_INVALID = 10,
  MOUNT_POINT_IN_USE_BY_OTHER = 11,
  FPE_DOMAIN_DETECTED_ON_NEW_INSTALL = 12,
  FAILED_TO_GET_FPE_DOMAIN = 13,
  FPE_BACKING_STORE_IDENTITY_MISMATCH = 14,
  ENGINE_TARNEL_DB_INCONSISTENCY = 15,
  FPE_DOMAIN_MISMATCH = 16,
  FPE_ITEM_TYPE_MISMATCH = 17,
  FPE_MAX_ITEM_COUNT_FOR_WORKING_SET_EXCEEDED = 18,
  FPE_REUPLOADER_DETECTED = 19,
  FPE_DB_MISMATCH_STATE_DETECTED = 20,
  FPE_PARENT_TYPE_NOT_FOLDER = 21,
  FPE_FETCH_CONTENTS_FOR_ITEM_ON_FOLDER = 22,
  FPE_FAILED_ADD_DOMAIN_FOLDER_ALREADY_EXISTS = 23,
  CF_FAILED_TO_CLEAR_SYNC_ROOT = 24,
  CF_SYNCROOT_ALREADY_EXISTS_ELSEWHERE = 25,
  CF_DATA_INSTANCE_MISMATCH = 26,
  CF_SYNCROOT_NOT_CLEARED_PROPERLY = 27,
  FAILED_TO_REGISTER_FPE_FOR_EXTERNAL_DRIVE = 28,
  EXTERNAL_DRIVE_NOT_MOUNTED = 29,
  FAILED_TO_GET_STATE_STORE_PATH_FOR_EXTERNAL_DRIVE = 30,
  CANNOT_ACCESS_STATE_STORE_FOR_EXTERNAL_DRIVE = 31,
  CF_NOT_SUPPORTED_ON_MACHINE = 32,
  CF_MIGRATION_FROM_CBFS_FAILED = 33,
  CF_DRIVER_NOT_LOADED = 34,
  CF_MIGRATION_FROM_CBFS_FAILED_NAME_IN_USE = 35,
  CF_MIGRATION_FROM_CBFS_FAILED_MIGRATON_STALLED = 36,
  CF_NODE_COUNT_MISMATCH = 37
}

enum FolderFetchErrorReason {
  UNKNOWN = 0,
  PERMISSION = 1,
  TIMEOUT = 2,
  NOT_FOUND = 3,
  OFFLINE = 4
}

// No value 0: a zero error code read off the wire is not a failure we know.
enum FSErrorCode {
  ITEM_CONFLICT = 1,
  ITEM_NAME_IN_USE = 2,
  ITEM_DOESNT_EXIST = 3,
  PARENT_CONFLICT = 4,
  NEW_PARENT_DOESNT_EXIST = 5,
  PARENT_DOESNT_EXIST = 6,
  NOT_EMPTY = 7,
  SUCCESS_NOOP = 8,
  NOT_IMPLEMENTED = 9,
  ITEM_NAME_NOT_VALID = 10,
  ITEM_NOT_READY = 11,
  ITEM_OPEN_WITH_EXCLUSIVE_FILE_HANDLE = 12,
  FOLDER_HAS_OPEN_FILES = 13,
  ILLEGAL_PARENT = 14,
  PRUNE_MARKER_NOT_VALID = 15,
  PRUNE_PARENT_NOT_VALID = 16,
  NOT_A_FOLDER = 17,
  NOT_SUPPORTED = 18,
  UNKNOWN_REQUEST_ID = 19,
  HD_CAP_REACHED = 20,
  DOWNLOAD_REQUIRED = 21,
  UNSPECIFIED_ERROR = 22,
  FOLDER_NOT_FETCHED = 23,
  FS_OPERATION_TIMEOUT = 24,
  NEW_ITEM_NOT_FOUND_AND_MISSING_CONTENT = 25,
  FPE_OPERATION_TIMEOUT = 26,
  CACHE_FILE_NOT_FOUND = 27,
  ITEM_EXISTS_RETRY_WITH_SHA1 = 28,
  FOLDER_REDIRECTION_REMOTE_OP_DENIED = 29,
  SERVER_UNREACHABLE = 30
}

enum OnlineStatus {
  ONLINE = 0,
  OFFLINE = 1
}

enum SyncingStatus {
  SYNCING = 0,
  SYNCED = 1
}

enum ProblemStatus {
  PROBLEM = 0,
  NO_PROBLEM = 1
}

enum ContextMenuFeature {
  SEND_TO_KIV_SIGN = 1,
  ASK_KIV_AI = 2,
  SUMMARIZE_WITH_KIV_AI = 3,
  USM = 4,
  SINGLE_FILE_MFO = 5,
  OPEN_IN_CLAUDE = 6,
  OPEN_IN_CURSOR = 7,
  OPEN_IN_CODEX = 8
}

enum OperationType {
  CREATE = 0,
  EDIT = 1,
  REMOVE = 2,
  MOVE = 3,
  NOTIFY = 4
}

// Not ThumbnailStatusCode: the shared names sit at other values here.
enum CfThumbnailStatusCode {
  SUCCESS = 0,
  IN_PROGRESS = 1,
  OFFLINE = 2,
  UNSUPPORTED_ITEM_TYPE = 3,
  ITEM_NOT_ON_KIV = 4,
  UNKNOWN_ERROR = 5,
  NOT_GENERATED_YET = 6
}

struct DownloadError {
  1: required i64 requestId,
  2: required download_error_reason.DownloadErrorReason reason,
  3: required bool shouldRemoveRequestId,
  4: optional bool shouldRetryToDownload
}

struct FolderFetchError {
  1: required i64 folderInodeId,
  2: optional FolderFetchErrorReason reason = FolderFetchErrorReason.UNKNOWN
}

struct AppInfo {
  1: required string userName
}

struct PruneResult {
  1: required bool wasHiddenItem
}

struct CfThumbnailResponse {
  1: optional binary thumbnail,
  2: required CfThumbnailStatusCode status
}

struct FileCopyResult {
  1: required string destSysPath,
  2: required nodemetadata.NodeMetadata metadata
}

struct OpenFileHandle {
  1: required string applicationName,
  2: required string vpath
}

exception FSOperationException {
  1: FSErrorCode errorCode
}

const i64 TRASH_FOLDER_INODE_ID = 1
const i64 ROOT_FOLDER_INODE_ID = 2
// A folder inode equal to this names the working set.
const i64 UNSPECIFIED_INODE = -1
const string SyncToTarnelPipeName = "SyncToTarnel"

service SyncToTarnel {
  oneway void engineReady(1: AppInfo appInfo),
  void onlineStatus(1: OnlineStatus onlineStatus) throws (1: FSOperationException error),
  oneway void syncingStatus(1: SyncingStatus syncingStatus),
  oneway void problemStatus(1: ProblemStatus problemStatus),
  void sendFileData(1: i64 requestId, 2: binary data, 3: i64 offset) throws (1: FSOperationException error),
  oneway void sendFileDataAsync(1: i64 requestId, 2: binary data, 3: i64 offset),
  oneway void sendThumbnail(1: i64 itemInodeId, 2: CfThumbnailResponse response),
  oneway void sendContextMenu(1: i64 requestId, 2: list<cloudprovidercontextmenuitem.CloudProviderContextMenuItem> response),
  oneway void sendItemState(1: i64 itemInodeId, 2: list<shared.SyncIconOverlay> response),
  oneway void sendDeleteApprovalResponse(1: i64 itemInodeId, 2: shared.DeleteFolderApproval response),
  oneway void sendNormalizedPackageChecksum(1: i64 requestId, 2: string checksum),
  oneway void detachFolder(1: i64 itemInodeId),
  void reportDownloadError(1: DownloadError downloadError) throws (1: FSOperationException error),
  void reportDownloadComplete(1: i64 requestId, 2: string checksum) throws (1: FSOperationException error),
  oneway void checkForMFOContent(1: i64 inodeId),
  oneway void eagerlyCacheIfNecessary(1: i64 inodeId, 2: string cookie),
  oneway void reportFolderFetched(1: i64 folderInodeId),
  oneway void reportFolderFetchError(1: FolderFetchError folderFetchError),
  list<OpenFileHandle> getOpenFileHandles(),
  oneway void reportFlesProcessed(1: i64 hwmStreamPosition),
  void reportDownloadStarting(1: i64 requestId) throws (1: FSOperationException error),
  bool reportUploadStarting(1: i64 requestId, 2: i64 itemInodeId) throws (1: FSOperationException error),
  oneway void reportUploadSucceeded(1: i64 requestId, 2: i64 itemInodeId),
  void reportUploadProgress(1: i64 itemInodeId, 2: i64 progress) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata createItem(1: nodemetadata.NodeMetadata nodeMetadata, 2: i64 parentInodeId) throws (1: FSOperationException error),
  oneway void createItemCommitted(1: i64 itemInodeId),
  oneway void reportFileLevelEventsCompleted(1: list<i64> fles),
  oneway void reportFileLevelEventSuccessfullyCompleted(1: list<i64> fles),
  oneway void clearCache(1: i64 inodeId),
  void deleteItem(1: i64 itemInodeId) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata editItem(1: i64 itemInodeId, 2: nodemetadata.NodeMetadata nodeMetadata) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata copyFile(1: i64 fileInodeId, 2: string destSysPath) throws (1: FSOperationException error),
  FileCopyResult copyFileToTempStorage(1: i64 fileInodeId, 2: string fallbackDestSysPath) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata moveItem(1: i64 itemInodeId, 2: i64 newParentInodeId, 3: i64 oldParentInodeId, 4: string newName, 5: string oldName) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata setItemMutability(1: i64 itemInodeId, 2: bool isMutable) throws (1: FSOperationException error),
  void readOnlyEditRecovery(1: i64 itemInodeId, 2: nodemetadata.NodeMetadata originalNodeMetadata, 3: string conflictCopyNameSuffix) throws (1: FSOperationException error),
  void fpeReadOnlyEditRecovery(1: i64 itemInodeId, 2: nodemetadata.NodeMetadata originalNodeMetadata) throws (1: FSOperationException error),
  void forbiddenMoveRecovery(1: i64 itemInodeId, 2: i64 newParentInodeId, 3: i64 oldParentInodeId, 4: string newName, 5: string oldName, 6: string moveAsideNameSuffix) throws (1: FSOperationException error),
  void fpeForbiddenMoveRecovery(1: i64 itemInodeId, 2: i64 newParentInodeId, 3: i64 oldParentInodeId, 4: string newName, 5: string oldName) throws (1: FSOperationException error),
  string moveItemToConflictCopy(1: i64 itemInodeId, 2: i64 parentInodeId, 3: string oldName) throws (1: FSOperationException error),
  string copyFileToConflictCopy(1: i64 itemInodeId) throws (1: FSOperationException error),

  nodemetadata.NodeMetadata getItemMetadataByPath(1: string vpath) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata getItemMetadataByInode(1: i64 itemInodeId) throws (1: FSOperationException error),
  i64 resolveOrReserveInodeForKivId(1: string kivId, 2: shared.ItemType itemType) throws (1: FSOperationException error),
  oneway void removeFromMsyncCollection(1: i64 folderInodeId),
  PruneResult pruneItem(1: i64 itemInodeId, 2: i64 pruneMarker, 3: i64 parentInodeId) throws (1: FSOperationException error),
  string getPathByInode(1: i64 itemInodeId) throws (1: FSOperationException error),
  list<i64> getAncestorInodesByInode(1: i64 itemInodeId) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata getItemMetadataByParentInodeAndName(1: i64 parentInodeId, 2: string itemName) throws (1: FSOperationException error),
  list<nodemetadata.NodeMetadata> getAllSyncableChildItemMetadatasByParentInode(1: i64 parentInodeId) throws (1: FSOperationException error),
  i64 getFileId(1: i64 itemInodeId) throws (1: FSOperationException error),
  void setMarkForOffline(1: i64 folderInodeId, 2: bool state) throws (1: FSOperationException error),
  bool getMarkForOffline(1: i64 itemInodeId) throws (1: FSOperationException error),
  void enableMarkForOffline(1: bool enable) throws (1: FSOperationException error),
  void enableHideUnhide(1: bool enable) throws (1: FSOperationException error),
  void setContextMenuFeatureEnabled(1: ContextMenuFeature feature, 2: bool enable) throws (1: FSOperationException error),
  oneway void enableReuploadDetection(1: bool enable),
  oneway void enableAggressiveReuploadDetection(1: bool enable),
  oneway void enableDeletionGapReuploadDetection(1: bool enable),
  oneway void enableSpotlightSearchIntegration(1: bool enable),
  oneway void enableMacKnownFolderRedirection(1: bool enable),
  oneway void claimKnownFolders(1: i64 parentFolderInodeId),
  oneway void releaseKnownFolders(),
  oneway void evictItemFromSystemCache(1: i64 itemInodeId),
  oneway void sendUserBlockedProcess(1: string processName),
  oneway void sendServerBlockedProcesses(1: list<string> processNames),
  void setBackgroundDownloadRequired(1: i64 fileInodeId, 2: bool state) throws (1: FSOperationException error),
  void zipFolderContentsResponse(1: i64 zipRequestId, 2: shared.ZipUnzipErrorReason errorCode, 3: string contentHash),
  void unzipPackageResponse(1: i64 unzipRequestId, 2: shared.ZipUnzipErrorReason unzipError),
  void itemIconStatusChanged(1: string vpath, 2: shared.SyncIconOverlay newStatus, 3: shared.ProblemItemReason problemItemReason) throws (1: FSOperationException error),
  void collabStateChanged(1: i64 itemInodeId) throws (1: FSOperationException error),
  oneway void enableDBMismatchDetection(1: bool enable),
  oneway void enableParentProcessLogging(1: bool enable),
  oneway void retryDownloadForItem(1: i64 itemInodeId, 2: shared.DownloadReason downloadReason),
  oneway void reportUnprocessedMovesAndRenames(1: list<i64> itemInodeIds),
  void enableFpeRemoteWinsFolderMerging(1: bool enable) throws (1: FSOperationException error),
  void writeHiddenState(1: i64 itemInodeId, 2: bool newHiddenState) throws (1: FSOperationException error),
  list<bool> getDirectHiddenStates(1: list<i64> itemInodeIds) throws (1: FSOperationException error),
  list<i64> getAllHiddenDescendants(1: list<i64> folderInodeIds) throws (1: FSOperationException error),
  oneway void maybeDoShellNotification(1: i64 itemInodeId)
}
