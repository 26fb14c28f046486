/*
 * Records the engine sends to the main sync application and the TarnelToSync
 * service that carries them. Method order is the order of the handler's
 * operations; append, never insert.
 */

include "shared.thrift"
include "cloudprovidercontextmenuitem.thrift"
include "nodemetadata.thrift"
include "download_error_reason.thrift"
include "tarnel.thrift"

namespace cpp kiv

enum PruneFolderReason {
  INACTIVE_FOLDER = 0,
  MSYNC_COLLECTION_SIZE_LIMIT_REACHED = 1
}

enum MetricType {
  COUNT = 0,
  TIME = 1
}

enum FileOpenCloseState {
  OPENED = 0,
  CLOSED = 1
}

enum CoAuthFileAction {
  BEFORE_SAVE = 0,
  CLOSED = 1
}

enum ConflictResolutionAction {
  COPY = 0,
  RENAME = 1
}

enum RenameBlockedReason {
  GSUITE_RENAME_FORBIDDEN = 0,
  UNSUPPORTED_RENAME_FORBIDDEN = 1,
  UNCACHED_FILES_IN_FOLDER = 2
}

enum ThumbnailFormat {
  JPG = 0,
  PNG = 1
}

// No value 0, so a status that was never filled in does not read as an ack.
enum SendFileDataAsyncStatusCode {
  CHUNK_ACK = 1,
  CHUNK_ERROR = 2
}

enum KnownFolderRedirectionParentEvent {
  REMOTE_DELETE_RELEASED = 0,
  REMOTE_DELETE_RELEASING = 1
}

// Every field is optional so that the sync application can read events of
// any age; the engine itself always sets both nodes.
struct FileLevelEvent {
  1: optional i64 eventId,
  2: optional nodemetadata.NodeMetadata oldNode,
  3: optional nodemetadata.NodeMetadata newNode,
  4: optional bool isTopDownDelete,
  5: optional list<nodemetadata.NodeMetadata> topDownDeleteChildren,
  6: optional string processName
}

// Id 2 is retired.
struct FolderFetchParams {
  1: required i64 folderInodeId,
  3: required i64 priorityWeight,
  4: required bool isPrefetch,
  5: optional i64 requestingProcessId,
  6: optional list<i64> ancestorIds,
  7: optional bool shouldSendTimeMetric
}

struct OpenedClosedFile {
  1: i64 inodeId,
  2: string filePath,
  3: FileOpenCloseState state
}

struct CoAuthFileEvent {
  1: string url,
  2: CoAuthFileAction action
}

struct ConflictFsNotification {
  1: string oldName,
  2: string newName,
  3: ConflictResolutionAction resolution
}

// Id 3 is retired.
struct StaleOfficeFileNotification {
  1: string name,
  2: string source,
  4: string kivId,
  5: bool isMfo,
  6: i64 secondsSinceModified
}

struct CloudProviderIconAndMenu {
  1: shared.SyncIconOverlay iconOverlay,
  2: list<cloudprovidercontextmenuitem.CloudProviderContextMenuItem> contextMenuItems
}

struct TarnelInfo {
  1: optional string fpeMountPath
}

struct MfoTreeItem {
  1: required i64 itemInodeId,
  2: required shared.ItemType itemType
}

struct SendFileDataAsyncStatus {
  1: required SendFileDataAsyncStatusCode statusCode,
  2: optional tarnel.FSErrorCode errorCode
}

const string ContextMenuSourceType = "context_menu"
const string WindowsNativeShareSourceType = "windows_native_share"
const string TarnelToSyncPipeName = "TarnelToSync"

service TarnelToSync {
  oneway void getThumbnailAsync(1: i64 fileInodeId, 2: i64 size, 3: ThumbnailFormat format),
  oneway void removeCachedThumbnail(1: i64 fileInodeId, 2: i64 size, 3: ThumbnailFormat format),
  oneway void tarnelReady(1: TarnelInfo tarnelInfo),
  oneway void initFileSystemInfo(1: nodemetadata.NodeMetadata rootNode, 2: list<i64> msyncCollection, 3: list<MfoTreeItem> mfoItemCollection, 4: list<MfoTreeItem> partialMfoCollection, 5: list<i64> detachedCollection),
  oneway void newEvent(1: FileLevelEvent event),
  oneway void fetchFolder(1: FolderFetchParams folderFetchParams),
  oneway void pruneFolder(1: i64 folderInodeId, 2: i64 pruneMarker, 3: PruneFolderReason pruneReason),
  oneway void requestFileDownload(1: i64 requestId, 2: i64 itemInodeId, 3: i64 size, 4: shared.ItemType type, 5: shared.DownloadReason downloadReason, 6: string processName, 7: bool isDescendantOfRedirectedFolder),
  oneway void requestFileDownloadWithCookie(1: i64 requestId, 2: i64 itemInodeId, 3: i64 size, 4: shared.ItemType type, 5: shared.DownloadReason downloadReason, 6: string processName, 7: string cookie, 8: bool isDescendantOfRedirectedFolder),
  oneway void requestFileBytes(1: i64 requestId, 2: i64 itemInodeId, 3: i64 offset, 4: i64 length, 5: i64 size, 6: shared.ItemType type, 7: shared.DownloadReason downloadReason, 8: string processName, 9: bool isDescendantOfRedirectedFolder),
  oneway void cancelFileDownload(1: i64 requestId, 2: bool cancelMFODownloadsOnly),
  oneway void retryFailedDownloads(1: list<download_error_reason.DownloadErrorReason> downloadReasons),
  string getKivId(1: i64 inodeId, 2: shared.ItemType itemType),
  i32 getSyncPid(),
  oneway void notifyMarkForOffline(1: i64 itemInodeId, 2: shared.ItemType itemType, 3: bool state),
  oneway void sendMetric(1: string moduleName, 2: string metricName, 3: MetricType metricType, 4: i64 metricValue, 5: map<string, string> pointTags, 6: map<string, string> keyValuePairs, 7: i64 inodeId, 8: shared.ItemType inodeItemType),
  oneway void promptUserBlockedProcess(1: string processName),
  oneway void notifyExclusiveFileHandleClosed(1: i64 inodeId),
  oneway void notifyFileOpenCloseStateChanged(1: OpenedClosedFile openedClosedFile),
  oneway void notifyCoAuthFileStateChanged(1: CoAuthFileEvent coAuthFile),
  i64 zipFolderContents(1: string contentPath, 2: string pathToZip),
  i64 unzipPackage(1: string contentPath, 2: string pathToUnzip),
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(1: nodemetadata.NodeMetadata nodeMetadata, 2: bool isMfo),
  oneway void getContextMenuForNodeMetadataAsync(1: list<nodemetadata.NodeMetadata> nodeMetadataList, 2: i64 requestId, 3: bool isMfo),
  oneway void getItemStateForNodeMetadataAsync(1: nodemetadata.NodeMetadata nodeMetadata),
  oneway void sendConflictFsChangeNotification(1: ConflictFsNotification notification),
  oneway void sendStaleOfficeFileNotification(1: StaleOfficeFileNotification notification),
  void performAction(1: list<nodemetadata.NodeMetadata> nodesMetadata, 2: cloudprovidercontextmenuitem.CloudProviderContextMenuItem menuItem, 3: string sourceType),
  oneway void notifyRenameBlocked(1: RenameBlockedReason reason, 2: string filename),
  string getKivItemChecksum(1: i64 inodeId, 2: shared.ItemType itemType),
  oneway void getNormalizedPackageChecksumAsync(1: i64 inodeId, 2: i64 requestId),
  oneway void reportSendFileDataAsyncStatus(1: i64 requestId, 2: SendFileDataAsyncStatus status),
  oneway void cfMigrationStarting(),
  oneway void cfMigrationFinished(),
  oneway void requestApprovalToDeleteFolderAsync(1: i64 inodeId, 2: string folderPath),
  oneway void cancelDeleteApprovalRequest(1: i64 inodeId, 2: string folderPath),
  oneway void openWebApp(1: string urlPath),
  oneway void showAboutDialog(),
  oneway void showSearchUI(),
  oneway void showKivDriveProblemItems(),
  oneway void showTransfers(),
  oneway void knownFolderRedirectionResult(1: shared.KnownFolderRedirectionResultCode resultCode, 2: string preservedContentPath),
  oneway void knownFolderRedirectionParentEvent(1: KnownFolderRedirectionParentEvent event)
}
