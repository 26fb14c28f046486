/*
 * The FileProviderExtensionToTarnel service, through which the File Provider
 * extension asks the engine for work, with its records and exceptions. Method
 * order is the order of the handler's operations; append, never insert.
 */

include "shared.thrift"
include "cloudprovidercontextmenuitem.thrift"
include "fpenodemetadata.thrift"
include "fpe_enumeration.thrift"
include "tarnel.thrift"

namespace cpp kiv

struct FpeReadyParams {
  1: required string identifier,
  2: optional binary backingStoreIdentity,
  3: optional string tempStorageDir
}

struct MetricInfo {
  1: required string metricName,
  2: required string moduleName,
  3: optional string itemPath,
  4: optional i64 inodeId,
  5: optional shared.ItemType itemType,
  6: optional i64 metricValue
}

struct InodeIDsForErroredThumbnails {
  1: optional list<i64> inodeIDs
}

struct ReservedInodeLookup {
  1: required bool found,
  2: optional string kivId,
  3: optional shared.ItemType itemType
}

struct UnsyncedKnownFolderItem {
  1: required i64 inodeId,
  2: required string relativePath
}

exception FpeOperationException {
  1: required tarnel.FSErrorCode errorCode,
  2: optional fpenodemetadata.TarnelToFpeNodeMetadata item,
  3: optional i64 itemInodeId
}

exception TarnelIsShuttingDownException {
}

const string FpeToTarnelPipeName = "FpeToTarnel"
const string TarnelToFpePipeName = "TarnelToFpe"

service FileProviderExtensionToTarnel {
  void fpeReady(1: FpeReadyParams readyParams) throws (1: TarnelIsShuttingDownException error),
  i64 getItemSyncAnchor(1: i64 itemInodeId) throws (1: FpeOperationException error),
  i64 getWorkingSetSyncAnchor() throws (1: FpeOperationException error),
  void enumerateFolderItemsAsync(1: fpe_enumeration.EnumerationRequest enumerationRequest) throws (1: FpeOperationException error),
  void enumerateFolderChangesAsync(1: fpe_enumeration.ChangeEnumerationRequest enumerationRequest) throws (1: FpeOperationException error),
  void enumerateWorkingSetItemsAsync(1: fpe_enumeration.EnumerationRequest enumerationRequest) throws (1: FpeOperationException error),
  void enumerateWorkingSetChangesAsync(1: fpe_enumeration.ChangeEnumerationRequest enumerationRequest) throws (1: FpeOperationException error),
  fpenodemetadata.TarnelToFpeNodeMetadata getItem(1: i64 itemInodeId) throws (1: FpeOperationException error),
  fpenodemetadata.TarnelToFpeNodeMetadata getItemByParentAndName(1: i64 parentInodeId, 2: string name) throws (1: FpeOperationException error),
  void fetchItemContentsAsync(1: i64 inodeId) throws (1: FpeOperationException error),
  void registerEnumerator(1: string enumeratorIdentifier, 2: i64 itemInodeId) throws (1: FpeOperationException error),
  void unregisterEnumerator(1: string enumeratorIdentifier, 2: i64 itemInodeId) throws (1: FpeOperationException error),
  void importDidFinish(),
  i64 itemCreated(1: fpenodemetadata.FpeNodeMetadata fpeNodeMetadata) throws (1: FpeOperationException error),
  void itemDeleted(1: i64 inodeId, 2: bool isRecursive) throws (1: FpeOperationException error),
  void itemModified(1: fpenodemetadata.FpeNodeMetadata fpeNodeMetadata) throws (1: FpeOperationException error),
  i64 zipFolderContents(1: string contentPath, 2: string pathToZip),
  i64 unzipPackage(1: string contentPath, 2: string pathToUnzip),
  oneway void updateMaterializedSet(1: list<i64> addedItemIds, 2: list<i64> deletedItemIds, 3: bool enumeratedFromScratch),
  void performFpeAction(1: list<i64> inodeIds, 2: cloudprovidercontextmenuitem.CloudProviderContextMenuItem menuItem),
  void setPreference(1: string preferenceKey, 2: bool preferenceValue),
  bool getPreference(1: string preferenceKey, 2: bool defaultValueIfNotSet),
  oneway void sendMetric(1: MetricInfo metricInfo),
  oneway void sendMetricForNoSuchItem(1: i64 inodeId, 2: string moduleName),
  oneway void sendMetricForNoSuchItemWithFailureReason(1: string failureReason, 2: string moduleName),
  oneway void sendTimeMetric(1: i64 inodeId, 2: i64 duration, 3: string metricName),
  oneway void sendEnumerationPageCountMetric(1: i64 inodeId, 2: i64 count),
  void cancelDownload(1: i64 inodeId) throws (1: FpeOperationException error),
  void setFpeInodeIDsForThumbnailError(1: shared.ThumbnailStatusCode status, 2: InodeIDsForErroredThumbnails inodeIDs),
  InodeIDsForErroredThumbnails getFpeInodeIDsForThumbnailError(1: shared.ThumbnailStatusCode status),
  ReservedInodeLookup getReservedInodeLookup(1: i64 inodeId),
  list<UnsyncedKnownFolderItem> getUnsyncedKnownFolderItems(),
  oneway void knownFolderRedirectionResult(1: shared.KnownFolderRedirectionResultCode resultCode, 2: string preservedContentPath)
}
