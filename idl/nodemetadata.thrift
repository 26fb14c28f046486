/*
 * One item of the drive as the engine and the main sync application describe
 * it to each other. Field ids are a wire contract; id 4 was retired and must
 * not be reused.
 */

include "shared.thrift"

namespace cpp kiv

struct NodeMetadata {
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
  12: optional string checksum,
  13: optional bool sendsFLE,
  14: optional i64 syncAnchor,
  15: optional bool isHidden,
  16: optional bool isMarkedForOffline,
  17: optional string kivId,
  18: optional list<i64> ancestorIds
}

// "No value" markers for the fields of a NodeMetadata. NO_INODE_ID stands for
// an inode that is not known, so a parent equal to it is never a real parent.
const string NO_NAME = ""
const i64 NO_INODE_ID = 0
const i64 NO_PARENT_ID = 0
const string NO_VPATH = ""
