/*
 * Enumeration requests of the File Provider extension and the pages the
 * engine sends back for them.
 */

include "fpenodemetadata.thrift"

namespace cpp kiv

struct EnumerationRequest {
  1: required i64 folderInodeId,
  2: required i64 pageMarker,
  3: required i64 suggestedPageSize,
  4: required string enumeratorIdentifier
}

struct EnumerationResponse {
  1: required list<fpenodemetadata.TarnelToFpeNodeMetadata> items,
  2: required bool finished,
  3: required i64 folderInodeId,
  4: required string enumeratorIdentifier
}

struct ChangeEnumerationRequest {
  1: required i64 folderInodeId,
  2: required i64 syncAnchor,
  3: required i64 suggestedBatchSize,
  4: required string enumeratorIdentifier
}

struct ChangeEnumerationResponse {
  1: required list<fpenodemetadata.TarnelToFpeNodeMetadata> updatedItems,
  2: required list<i64> deletedItems,
  3: required i64 currSyncAnchor,
  4: required bool finished,
  5: required i64 folderInodeId,
  6: required string enumeratorIdentifier
}
