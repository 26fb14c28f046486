/*
 * Item records of the channel between the engine and the File Provider
 * extension. TarnelNodeMetadata shares ids with NodeMetadata where the fields
 * mean the same; ids 4, 12 and 13 are unassigned and 15 and 16 differ on purpose.
 */

include "shared.thrift"
include "cloudprovidercontextmenuitem.thrift"

namespace cpp kiv

// The engine stores this number per node, so the order is fixed.
enum UploadingErrorReason {
  NONE = 0,
  IGNORED_ITEM = 1,
  COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY = 2,
  COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY = 3,
  COPY_FORBIDDEN_BY_UNKNOWN_POLICY = 4,
  INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM = 5,
  INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM = 6,
  ITEM_DELETED = 7,
  ITEM_LOCKED = 8,
  ITEM_NAME_IN_USE = 9,
  NETWORK_ERROR = 10,
  LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION = 11,
  PARENT_ITEM_DELETED = 12,
  PERMISSION_ERROR = 13,
  PERMISSION_ERROR_CANNOT_MOVE_ITEM = 14,
  PERMISSION_ERROR_CANNOT_RENAME_ITEM = 15,
  PERMISSION_ERROR_CANNOT_UPLOAD_ITEM = 16,
  QUOTA_EXCEEDED = 17,
  RETRY_AFTER = 18,
  TOO_LARGE = 19,
  UNSUPPORTED_NAME = 20,
  VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE = 21,
  UNKNOWN = 22,
  DEPENDENCY_FAILED = 23,
  USER_CANCELLED = 24
}

enum ContentPolicy {
  Inherited = 0,
  DownloadLazily = 1,
  DownloadLazilyAndEvictOnRemoteUpdate = 2,
  DownloadEagerlyAndKeepDownloaded = 3
}

struct FpeFileSystemFlags {
  1: required bool isUserReadable,
  2: required bool isUserWritable,
  3: required bool isUserExecutable,
  4: required bool isFileSystemHidden,
  5: required bool isExtensionHidden
}

// What the extension reports about an item it created or modified; it sets
// only the fields its request concerns.
struct FpeNodeMetadata {
  1: required i64 inodeId,
  2: optional string systemId,
  3: optional shared.ItemType type,
  4: optional string name,
  5: optional i64 parentId,
  6: optional i64 createdAtTimestamp,
  7: optional i64 modifiedAtTimestamp,
  8: optional i64 size,
  9: optional string contentPath,
  10: optional i64 contentVersion,
  11: optional i64 metadataVersion,
  12: optional i64 oldParentId,
  13: optional string oldName,
  14: optional bool mayAlreadyExist,
  15: optional FpeFileSystemFlags fileSystemFlags,
  16: optional bool deletionConflicted,
  17: optional string checksum,
  18: optional bool beforeFirstSyncComponentMetaDataConflict,
  19: optional bool beforeFirstSyncComponentContentConflict,
  20: optional bool isSymlink
}

struct TarnelNodeMetadata {
  1: required string name,
  2: required string vpath,
  3: required shared.ItemType type,
  5: required i64 inodeId,
  6: required i64 parentId,
  7: required i64 size,
  8: required i64 createdAtTimestamp,
  9: required i64 modifiedAtTimestamp,
  10: required bool isLocked,
  11: optional i64 packageRoot,
  14: optional i64 syncAnchor,
  15: optional bool isSymlink,
  16: optional list<i64> ancestorIds
}

struct TarnelToFpeNodeMetadata {
  1: required TarnelNodeMetadata tarnelNodeMetadata,
  2: required i64 contentVersion,
  3: required i64 metadataVersion,
  4: required i32 flags,
  5: optional shared.SyncIconOverlay iconOverlay,
  6: optional bool allowEvicting,
  7: optional string systemId,
  8: required list<cloudprovidercontextmenuitem.CloudProviderContextMenuItem> fpeContextMenuItems,
  9: required FpeFileSystemFlags fileSystemFlags,
  10: required UploadingErrorReason uploadingErrorReason,
  11: optional ContentPolicy contentPolicyMFO
}

struct UploadProgressNodeMetadata {
  1: required i64 inodeId,
  2: optional string systemId
}
