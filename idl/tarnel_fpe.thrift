/*
 * The TarnelToFileProviderExtension service: the engine's answers to the
 * extension's split requests. Every method is one-way so that the engine never
 * waits on the extension. Method order is the order of the handler's
 * operations; append, never insert.
 */

include "shared.thrift"
include "fpenodemetadata.thrift"
include "fpe_enumeration.thrift"

namespace cpp kiv

enum FetchItemContentsError {
  NONE = 0,
  UNKNOWN = 1,
  PERMISSION_DENIED = 2,
  VERSION_MISMATCH = 3,
  EXIT_SIGNALLED = 4,
  OUT_OF_DISK_SPACE = 5,
  OFFLINE = 6,
  NO_TEMP_STORAGE_DIRECTORY = 7
}

enum EnumerationError {
  UNKNOWN = 0,
  MARKER_EXPIRED = 1,
  NO_SUCH_ITEM = 2
}

service TarnelToFileProviderExtension {
  oneway void reportFetchItemContentsError(1: i64 inodeId, 2: FetchItemContentsError errorCode),
  oneway void reportFetchItemContentsComplete(1: fpenodemetadata.TarnelToFpeNodeMetadata nodeMetadata, 2: string sysPath),
  oneway void reportFetchItemContentsProgress(1: i64 inodeId, 2: i64 bytesCompleted, 3: i64 totalBytes),
  oneway void reportOperationCompleted(1: fpenodemetadata.TarnelToFpeNodeMetadata nodeMetadata, 2: bool shouldFetchContent, 3: string fpeInstanceId),
  oneway void reportOperationCompletedForItemNotFoundUsingInodeId(1: i64 inodeId, 2: string fpeInstanceId),
  oneway void reportOperationCompletedForItemNotFoundUsingSystemId(1: string systemId, 2: string fpeInstanceId),
  oneway void zipFolderContentsResponse(1: i64 zipRequestId, 2: shared.ZipUnzipErrorReason errorCode, 3: string contentHash),
  oneway void unzipPackageResponse(1: i64 unzipRequestId, 2: shared.ZipUnzipErrorReason errorCode),
  oneway void reportFolderEnumerationResponse(1: fpe_enumeration.EnumerationResponse enumerationResponse),
  oneway void reportFolderChangeEnumerationResponse(1: fpe_enumeration.ChangeEnumerationResponse enumerationResponse),
  oneway void reportWorkingSetEnumerationResponse(1: fpe_enumeration.EnumerationResponse enumerationResponse),
  oneway void reportWorkingSetChangeEnumerationResponse(1: fpe_enumeration.ChangeEnumerationResponse enumerationResponse),
  oneway void reportFolderEnumerationError(1: fpe_enumeration.EnumerationRequest enumerationRequest, 2: EnumerationError errorCode),
  oneway void reportFolderChangeEnumerationError(1: fpe_enumeration.ChangeEnumerationRequest enumerationRequest),
  oneway void reportWorkingSetEnumerationError(1: fpe_enumeration.EnumerationRequest enumerationRequest, 2: EnumerationError errorCode),
  oneway void reportWorkingSetChangeEnumerationError(1: fpe_enumeration.ChangeEnumerationRequest enumerationRequest),
  oneway void setFPEBlockedProcesses(1: list<string> processNames),
  oneway void reportUploadProgress(1: fpenodemetadata.UploadProgressNodeMetadata nodeMetadata, 2: i64 progress),
  oneway void setSpotlightSearchIntegrationEnabled(1: bool enabled),
  oneway void setMacKnownFolderRedirectionEnabled(1: bool enabled),
  oneway void claimKnownFolders(1: i64 parentFolderInodeId),
  oneway void releaseKnownFolders()
}
