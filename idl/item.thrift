/*
 * Item records of the cloud drive: an item's identity and description, and the
 * results of a search resolved to the engine's inode numbers. The menu-bar
 * application's channels and the extension's shell channel both carry them.
 *
 * Every field is optional on the wire: a record writes only the fields it has
 * set and reads whatever arrives, so a peer that leaves a field out costs that
 * field alone. Which fields a complete record has is noted per field.
 */

namespace cpp kiv

struct ItemIdentifier {
  1: optional string id,        // complete: the cloud identifier; the root folder is "0"
  2: optional i32 itemType,     // complete: an ItemType value
  3: optional i32 fileSystem    // complete: 1 for every identifier the drive builds
}

struct ItemInfo {
  1: optional ItemIdentifier id,
  2: optional string name,
  3: optional string parentId,
  4: optional string parentName,
  5: optional i64 createdAt,    // seconds since 1970
  6: optional i64 modifiedAt,   // seconds since 1970
  7: optional i64 size,
  8: optional list<string> path,              // folders above the item, topmost first
  9: optional list<ItemIdentifier> pathIds,   // the same folders' identifiers
  10: optional string ownerName,
  11: optional string creatorName,
  12: optional string modifierName,
  13: optional i32 hiddenState,
  14: optional bool isMFO,
  15: optional string accessibleViaSharedLink
}

struct ResolvedSearchResult {
  1: optional ItemInfo itemInfo,            // complete
  2: optional i64 inodeId,                  // complete
  3: optional i64 parentInodeId,            // complete
  4: optional list<i64> ancestorInodeIds    // complete: the inodes of pathIds, same order
}

struct ResolvedSearchResults {
  1: optional i32 code,     // complete: 0 success, 1 offline, 2 timed out, others the sync side's
  2: optional list<ResolvedSearchResult> results,   // complete
  3: optional bool hasMore  // complete
}
