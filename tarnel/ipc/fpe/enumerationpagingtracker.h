// Keeps, between the extension's page requests, the snapshot that the first request of an
// enumeration produced and how far the extension has read it: folder items by page index,
// working-set items strictly in order, and folder changes in batches counted by sync anchor.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "fpe_enumeration_types.h"
#include "tarnel/ipc/fpe/pageiterator.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(FolderIdNotFoundInEnumerationRequestMapException, BaseException);
// A page or batch size of 0 or below: such a request could never finish. Thrown before anything
// changes; carries the size as its message.
KIV_DECLARE_EXCEPTION(InvalidEnumerationPageSizeException, BaseException);

// A plain in-memory object: no I/O, no lock of its own (every caller holds the engine-wide mutex
// around each call), nothing kept across a restart. Copyable. Folder ids are the requests'
// `folderInodeId`. Item queues handed to the add operations are moved in when stored and left
// untouched when not.
class EnumerationPagingTracker {
 public:
  using DeletedItems = std::deque<std::int64_t>;
  using ItemsMap = std::unordered_map<std::int64_t, EnumerationItems>;
  using DeletedItemsMap = std::unordered_map<std::int64_t, DeletedItems>;

  // Whether a suggested page or batch size can make progress. Every operation below that takes a
  // request refuses one that cannot with InvalidEnumerationPageSizeException.
  static bool isValidPageSize(std::int64_t size) { return size > 0; }

  // Folder items: one snapshot per folder, shared by every enumerator reading it.
  void addTrackingForFolderEnumerationRequest(EnumerationRequest request, EnumerationItems& items);
  EnumerationResponse enumerateFolder(EnumerationRequest request);
  void removeFolderEnumerationRequest(std::int64_t folderId);
  bool isFolderEnumeratorIdTracked(std::int64_t folderId) const;

  // Working-set items: consumed in order; each request must carry the tracked page marker.
  void addTrackingForWSEnumerationRequest(EnumerationRequest request, EnumerationItems& items);
  EnumerationResponse enumerateWorkingSet(EnumerationRequest request);
  void updateWSEnumerationRequestToNextPage(EnumerationRequest request);
  void removeWSEnumerationRequest(std::int64_t folderId);
  bool isWSEnumeratorIdTracked(std::int64_t folderId) const;
  EnumerationRequest getWSEnumerationRequest(std::int64_t folderId) const;

  // Folder changes: updated items and deleted ids handed out in batches; the tracked sync anchor
  // counts the batches.
  static std::vector<TarnelToFpeNodeMetadata> getSinglePageOfChangedItems(std::int64_t count,
                                                                          ItemsMap::const_iterator entry,
                                                                          ItemsMap::const_iterator end);
  void addTrackingForChangeEnumerationRequest(ChangeEnumerationRequest request, EnumerationItems& updated,
                                              DeletedItems& deleted);
  ChangeEnumerationResponse enumerate(ChangeEnumerationRequest request);
  void updateChangedItemsToNextPage(ChangeEnumerationRequest request);
  static std::vector<std::int64_t> getSinglePageOfDeletedItems(std::int64_t count,
                                                               DeletedItemsMap::const_iterator entry,
                                                               DeletedItemsMap::const_iterator end);
  void updateDeletedItemsToNextPage(ChangeEnumerationRequest request);
  void removeChangeEnumerationRequest(std::int64_t folderId);
  bool isFolderChangeTracked(std::int64_t folderId) const;
  ChangeEnumerationRequest getChangeEnumerationRequest(std::int64_t folderId) const;

 private:
  // Declared in this order, released in the reverse order.
  std::unordered_map<std::int64_t, std::int64_t> folderIdToRequestCountMap;
  std::unordered_map<std::int64_t, EnumerationRequest> wsfolderIdToRequestMap;
  ItemsMap folderIdToItemsMap;
  ItemsMap wsfolderIdToItemsMap;
  std::unordered_map<std::int64_t, ChangeEnumerationRequest> folderIdToChangeRequestMap;
  ItemsMap folderIdToChangedItemsMap;
  DeletedItemsMap folderIdToDeletedItemsMap;
};

}  // namespace kiv
