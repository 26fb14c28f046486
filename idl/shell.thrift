/*
 * The shell channels between the File Provider extension and the main sync
 * application: ShellToSync (the extension calls, the sync application serves on
 * the pipe "s") and SyncToShell (the sync application answers asynchronous
 * requests, the extension serves on EngineToFpePipeName). Method order is the
 * order of the handler's operations; append, never insert.
 *
 * Every record field is optional on the wire: a record writes only the fields it
 * has set and reads whatever arrives. Enumerations travel as plain i32 fields, so
 * that a value this side does not know is carried as a number instead of being
 * cast to an enumeration it is not a member of.
 */

include "fpenodemetadata.thrift"
include "item.thrift"

namespace cpp kiv

const string EngineToFpePipeName = "EngineToFpe"
const string Sync_shellErrorDomain = "KivIPCSync_shellErrorDomain"

// The outcome of ensureItemExistsForSearch: 0 the item exists now; any other
// value is a failure, and the extension does not tell failures apart.
enum EnsureItemFetchReturnCode {
  SUCCESS = 0
}

struct ThumbnailResponse {
  1: optional binary thumbnail,
  2: optional i32 status        // complete: a ThumbnailStatusCode
}

struct ContextMenuItem {
  1: optional bool enabled,          // complete
  2: optional bool checked,          // complete
  3: optional string displayName,    // complete
  4: optional string actionId,       // complete
  5: optional i32 icon,              // complete
  6: optional list<i32> children     // complete
}

struct ContextMenu {
  1: optional list<ContextMenuItem> allItems,
  2: optional list<i32> rootItems
}

struct CollabResponse {
  1: optional i32 returnCode,            // complete: 0 finished, 2 failed, else not yet
  2: optional i32 errorCode,             // complete
  3: optional map<string, string> data   // complete
}

exception AjaxException {
  1: optional i32 errorCode
}

exception GetItemInfoException {
  1: optional i32 errorCode,
  2: optional string message
}

struct AjaxMapFileResponse {
  1: optional i32 statusCode,        // complete: 0 when the file can be co-authored
  2: optional string syncClientId,   // complete
  3: optional string sessionId,      // complete
  4: optional string wopiUrl,
  5: optional binary checksum,
  6: optional string checksumAlgorithm,
  7: optional string wopiUserId,
  8: optional string wopiServiceId
}

struct FileInfo {
  1: optional i32 type,      // complete: an ItemType value
  2: optional i64 inodeId    // complete
}

struct CollabFileInfo {
  1: optional string path,
  2: optional FileInfo fileInfo
}

struct ActiveTransfer {
  1: optional string name,
  2: optional i64 size,
  3: optional i64 bytesCompleted,
  4: optional i64 inodeId
}

// Records of the engine's definition that only the extension carries.

// An item's metadata version as the extension hands it to the File Provider
// framework: this record in the compact protocol, without an envelope.
struct MetadataVersionInfo {
  1: optional i64 versionNumber,   // complete
  2: optional i64 parentId,
  3: optional string name
}

struct enumeration {
  1: optional list<fpenodemetadata.TarnelToFpeNodeMetadata> items,   // complete
  2: optional bool finished                                          // complete
}

struct changeEnumeration {
  1: optional list<fpenodemetadata.TarnelToFpeNodeMetadata> items,   // complete
  2: optional list<i64> deletedItems,                                // complete
  3: optional i64 currSyncAnchor,                                    // complete
  4: optional bool finished                                          // complete
}

service ShellToSync {
  i32 overlayForSysPath(1: string sysPath),
  ContextMenu getContextMenu(1: list<string> selectedPaths),
  void invokeCommand(1: list<string> selectedPaths, 2: string actionId),
  string syncApplicationSupportDirectory(),
  ThumbnailResponse getThumbnail(1: CollabFileInfo fileInfo, 2: i64 size, 3: i32 format),
  void scheduleThumbnailRequest(1: FileInfo fileInfo, 2: i64 size, 3: i32 format, 4: string requestID),
  oneway void cancelPendingThumbnailWork(),
  i32 performSearch(1: string query, 2: i64 maxResults),
  i64 getInodeIdForKivId(1: string kivId, 2: i32 itemType),
  item.ItemInfo getItemInfoForKivId(1: string kivId, 2: i32 itemType) throws (1: GetItemInfoException ex),
  i64 ensureItemExistsForSearch(1: string kivId, 2: i32 itemType, 3: list<item.ItemIdentifier> ancestorPathIds),
  map<string, string> getFileInfo(1: CollabFileInfo fileInfo, 2: bool canConnectToKiv),
  string getKivId(1: CollabFileInfo fileInfo),
  string getKivCollaboratorsUrl(1: CollabFileInfo fileInfo),
  i64 sendRequestToFetchLatestRevision(1: CollabFileInfo fileInfo),
  i64 sendRequestToRefreshSharingState(1: CollabFileInfo fileInfo),
  i64 sendRequestToGetAccessToken(1: CollabFileInfo fileInfo, 2: string grantType, 3: string collabEnv),
  i64 sendRequestToFetchPrivacyState(1: CollabFileInfo fileInfo),
  CollabResponse getResponseForRequestId(1: i64 requestID),
  oneway void notifyDocumentIsInUseWithTimeout(1: CollabFileInfo fileInfo, 2: double timeout),
  i32 ajaxCheckFile(1: i64 inodeId),
  AjaxMapFileResponse ajaxMapFile(1: i64 inodeId),
  void fpeReady(),
  oneway void sendMetric(1: string moduleName, 2: string metricName, 3: map<string, string> keyValuePairs),
  oneway void reportGlobalUploadProgress(1: i64 fileTotalCount, 2: i64 fileCompletedCount,
                                         3: i64 byteTotalCount, 4: i64 byteCompletedCount),
  oneway void reportGlobalDownloadProgress(1: i64 fileTotalCount, 2: i64 fileCompletedCount,
                                           3: i64 byteTotalCount, 4: i64 byteCompletedCount),
  oneway void reportActiveDownloads(1: list<ActiveTransfer> downloads, 2: string sourceId),
  i32 getApprovalToDeleteFolder(1: string folderPath)
}

service SyncToShell {
  void returnSearch(1: i32 requestId, 2: item.ResolvedSearchResults searchResults),
  void returnEnsureItemExistsForSearch(1: i64 requestId, 2: i32 code),
  void returnThumbnail(1: string requestID, 2: FileInfo itemID, 3: i64 size, 4: ThumbnailResponse thumbnail)
}
