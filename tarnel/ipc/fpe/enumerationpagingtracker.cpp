/*
 * Answers paged reads from state held per folder id, in three independent groups of maps for
 * folder items, working-set items and folder changes. An add call stores the items, and later
 * enumerate calls cut pages from them; an enumerate call for an id that was not added gets an
 * empty, finished response, not an exception. Folder snapshots stay whole while they are read by
 * index, and a count decides when they go. The other two groups are queues that shrink as pages
 * are sent. In each group, the call that hands out the last page also removes the tracking.
 */
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/runtime/checkablemutexlock.h"

#include <algorithm>
#include <string>

#include "shared/logging/log.h"

namespace kiv {
namespace {

// Callers run this before touching a map or moving an argument, so a refused request leaves both
// the tracker and the caller's queues as they were.
void requireValidPageSize(std::int64_t size) {
  if (!EnumerationPagingTracker::isValidPageSize(size)) {
    KIV_THROW(InvalidEnumerationPageSizeException() << exceptionExceptionMessage(
                  "Enumeration page or batch size must be above 0, got " + std::to_string(size)));
  }
}

// The first `count` elements of `queue`, never more than it holds.
template <class Queue>
std::vector<typename Queue::value_type> firstOf(const Queue& queue, std::int64_t count) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The count is clamped while still signed, so a negative one becomes 0 and does not wrap to a
  // huge size. With 3 elements queued, a count of 5 gives 3. Without the upper bound the end
  // iterator would run past the queue.
  const auto n =
      static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(queue.size())));
  return std::vector<typename Queue::value_type>(queue.begin(),
                                                 queue.begin() + static_cast<std::ptrdiff_t>(n));
}

template <class Queue>
void dropFirst(Queue& queue, std::int64_t count) {
  // Clamped exactly as in firstOf, so for the same queue and count this removes the very elements
  // firstOf copied. Callers must copy first and drop afterwards.
  const auto n =
      static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(queue.size())));
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
}

// The reply when there is nothing to read from. Setting finished tells the caller to stop asking,
// where false would invite another request that ends here again.
EnumerationResponse finishedEmpty() {
  EnumerationResponse response;
  response.finished = true;
  return response;
}

// The sync anchor is left at its default here, so a caller cannot take currSyncAnchor from this
// reply as the continuation of its own anchor.
ChangeEnumerationResponse finishedEmptyChanges() {
  ChangeEnumerationResponse response;
  response.finished = true;
  return response;
}

}  // namespace

// Folder side.

void EnumerationPagingTracker::addTrackingForFolderEnumerationRequest(EnumerationRequest request,
                                                                      EnumerationItems& items) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedPageSize);
  const std::int64_t folderId = request.folderInodeId;
  // A folder already tracked keeps its first snapshot, so enumerators that are partway through it
  // go on seeing stable page indexes. The new items are ignored and stay with the caller.
  if (auto count = folderIdToRequestCountMap.find(folderId); count != folderIdToRequestCountMap.end()) {
    // Marker 0 means another enumerator is starting, so it is counted; a later marker belongs to
    // an enumeration under way and leaves the count alone. Two adds with marker 0 give a count of
    // 2, and a further add with marker 3 keeps it at 2.
    if (request.pageMarker == 0) {
      ++count->second;
      KIV_LOG_INFO << "New enumeration request added for already existing folderInodeId: " << folderId;
    }
    KIV_LOG_INFO << "Enumeration request already exists for folder with inode id: " << folderId;
    return;
  }
  folderIdToRequestCountMap[folderId] = 1;
  folderIdToItemsMap[folderId] = std::move(items);
  // A moved-from container is valid but its contents are unspecified, so the clear is what
  // guarantees that the caller sees an empty queue.
  items.clear();
}

EnumerationResponse EnumerationPagingTracker::enumerateFolder(EnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedPageSize);
  const std::int64_t folderId = request.folderInodeId;
  if (folderIdToRequestCountMap.find(folderId) == folderIdToRequestCountMap.end()) {
    KIV_LOG_WARNING << "Enumeration request not found for folder with inode ID: " << folderId;
    return finishedEmpty();
  }
  // The iterator is used until the page has been copied out. The removal further down may erase
  // this entry, so nothing may read through it after that.
  const auto snapshot = folderIdToItemsMap.find(folderId);
  if (snapshot == folderIdToItemsMap.end()) {
    KIV_LOG_WARNING << "Enumeration request made for folder inode ID: " << folderId
                    << ", has no items available in folderIdToItemsMap";
    return finishedEmpty();
  }
  KIV_LOG_INFO << "Enumerating for request with folder inode ID: " << folderId
               << " pageMarker: " << request.pageMarker
               << " suggested page size: " << request.suggestedPageSize
               << " total items: " << snapshot->second.size();
  EnumerationResponse response;
  // The page is computed from the marker alone and the snapshot is not changed, so a page can be
  // requested repeatedly or out of order. With 10 items and size 4, marker 1 covers positions 4 to
  // 7 and marker 2 covers the last two.
  const PageIterator page(snapshot->second, request.suggestedPageSize, request.pageMarker);
  response.items = page.getItems();
  if (page.hasNextPage()) {
    response.finished = false;
  } else {
    KIV_LOG_INFO << "Enumeration finished for folder inode ID: " << folderId;
    response.finished = true;
    // Gives up one enumerator's share, not necessarily the snapshot. A marker beyond the end has
    // no next page either, so it also lands here and lowers the count.
    removeFolderEnumerationRequest(folderId);
  }
  return response;
}

void EnumerationPagingTracker::removeFolderEnumerationRequest(std::int64_t folderId) {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto count = folderIdToRequestCountMap.find(folderId);
  if (count == folderIdToRequestCountMap.end()) {
    return;
  }
  // The snapshot lives as long as the count is above zero: going from 2 to 1 keeps it for the
  // other enumerator, and going from 1 to 0 erases count and items together. Unknown ids return
  // earlier, so a repeated removal is harmless.
  if (--count->second <= 0) {
    folderIdToRequestCountMap.erase(count);
    folderIdToItemsMap.erase(folderId);
  }
}

bool EnumerationPagingTracker::isFolderEnumeratorIdTracked(std::int64_t folderId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return folderIdToRequestCountMap.count(folderId) != 0;
}

// Working-set side.

void EnumerationPagingTracker::addTrackingForWSEnumerationRequest(EnumerationRequest request,
                                                                  EnumerationItems& items) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedPageSize);
  const std::int64_t folderId = request.folderInodeId;
  // Unlike the folder side, a second add replaces the tracked request and its queue. Items not yet
  // sent from the earlier add are dropped, and reading restarts at the new request's marker.
  if (isWSEnumeratorIdTracked(folderId)) {
    KIV_LOG_WARNING << "Enumeration request already exists for folder with inode id: " << folderId
                    << ", updating";
  }
  wsfolderIdToRequestMap[folderId] = std::move(request);
  wsfolderIdToItemsMap[folderId] = std::move(items);
  items.clear();
}

EnumerationResponse EnumerationPagingTracker::enumerateWorkingSet(EnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedPageSize);
  const std::int64_t folderId = request.folderInodeId;
  const auto tracked = wsfolderIdToRequestMap.find(folderId);
  if (tracked == wsfolderIdToRequestMap.end()) {
    KIV_LOG_WARNING << "Enumeration request not found for working set, inode ID: " << folderId;
    return finishedEmpty();
  }
  // The queue has already lost the pages sent before, so only the tracked marker matches its
  // front. Any other marker gets an empty, finished reply, and the tracking stays in place for the
  // request that carries the right one.
  if (tracked->second.pageMarker != request.pageMarker) {
    KIV_LOG_WARNING << "Enumeration request made for unexpected page marker in working set, folder inode ID: "
                    << folderId << ", tracked page marker: " << tracked->second.pageMarker;
    return finishedEmpty();
  }
  const auto queue = wsfolderIdToItemsMap.find(folderId);
  if (queue == wsfolderIdToItemsMap.end()) {
    KIV_LOG_WARNING << "Enumeration request made for working set, folder inode ID: " << folderId
                    << ", has no items available in wsfolderIdToItemsMap";
    return finishedEmpty();
  }
  KIV_LOG_INFO << "Enumerating for request with folder inode ID: " << folderId
               << " pageMarker: " << request.pageMarker
               << " suggested page size: " << request.suggestedPageSize
               << " total items: " << queue->second.size();
  EnumerationResponse response;
  // Strictly greater, so a queue that fits the page exactly is sent as the last page and no empty
  // one follows. With size 5, 5 items finish at once, while 6 items send 5 and leave 1.
  if (static_cast<std::int64_t>(queue->second.size()) > request.suggestedPageSize) {
    // The copy must come before the update below, which removes these same items from the queue.
    response.items = firstOf(queue->second, request.suggestedPageSize);
    updateWSEnumerationRequestToNextPage(std::move(request));
    response.finished = false;
  } else {
    response.items.assign(queue->second.begin(), queue->second.end());
    response.finished = true;
    removeWSEnumerationRequest(folderId);
  }
  return response;
}

// Advances the marker and the queue together, which keeps the tracked marker pointing at the
// queue's front. The whole incoming request becomes the tracked one, so its page size and other
// fields replace the earlier ones. A request with marker 7 and size 5 is stored with marker 8, and
// five items are dropped.
void EnumerationPagingTracker::updateWSEnumerationRequestToNextPage(EnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedPageSize);
  const std::int64_t folderId = request.folderInodeId;
  ++request.pageMarker;
  const std::int64_t pageSize = request.suggestedPageSize;
  wsfolderIdToRequestMap[folderId] = std::move(request);
  if (auto queue = wsfolderIdToItemsMap.find(folderId); queue != wsfolderIdToItemsMap.end()) {
    dropFirst(queue->second, pageSize);
  } else {
    KIV_LOG_WARNING << "Enumeration request not found for working set, inode ID: " << folderId;
  }
}

// Both maps are erased together because isWSEnumeratorIdTracked looks only at the request map.
// Erasing an id that is absent does nothing.
void EnumerationPagingTracker::removeWSEnumerationRequest(std::int64_t folderId) {
  KIV_ASSERT_ENGINE_LOCKED();
  wsfolderIdToRequestMap.erase(folderId);
  wsfolderIdToItemsMap.erase(folderId);
}

bool EnumerationPagingTracker::isWSEnumeratorIdTracked(std::int64_t folderId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return wsfolderIdToRequestMap.count(folderId) != 0;
}

// Returns a copy, so changing it does not affect the tracking. An untracked id throws here,
// whereas enumerateWorkingSet answers it with a finished response; check isWSEnumeratorIdTracked
// first when the id may be gone.
EnumerationRequest EnumerationPagingTracker::getWSEnumerationRequest(std::int64_t folderId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto tracked = wsfolderIdToRequestMap.find(folderId);
  if (tracked == wsfolderIdToRequestMap.end()) {
    KIV_LOG_WARNING << "Enumeration request for folder ID: " << folderId
                    << ", not found in wsfolderIdToRequestMap";
    KIV_THROW(FolderIdNotFoundInEnumerationRequestMapException());
  }
  return tracked->second;
}

// Change side.

std::vector<TarnelToFpeNodeMetadata> EnumerationPagingTracker::getSinglePageOfChangedItems(
    std::int64_t count, ItemsMap::const_iterator entry, ItemsMap::const_iterator end) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The end check comes first because an end iterator must not be dereferenced. The page is a
  // copy, and the queue is advanced separately by updateChangedItemsToNextPage.
  return entry == end ? std::vector<TarnelToFpeNodeMetadata>() : firstOf(entry->second, count);
}

std::vector<std::int64_t> EnumerationPagingTracker::getSinglePageOfDeletedItems(
    std::int64_t count, DeletedItemsMap::const_iterator entry, DeletedItemsMap::const_iterator end) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Works like its counterpart for changed items: an id without a queue yields an empty page, and
  // nothing is removed from the queue.
  return entry == end ? std::vector<std::int64_t>() : firstOf(entry->second, count);
}

void EnumerationPagingTracker::addTrackingForChangeEnumerationRequest(ChangeEnumerationRequest request,
                                                                      EnumerationItems& updated,
                                                                      DeletedItems& deleted) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedBatchSize);
  const std::int64_t folderId = request.folderInodeId;
  if (isFolderChangeTracked(folderId)) {
    KIV_LOG_WARNING << "Change enumeration request already exists for folderId: " << folderId << ", updating";
  }
  // All three maps are overwritten together, so a repeated add discards unsent updates and
  // deletions alike and never pairs a new queue with an old one.
  folderIdToChangeRequestMap[folderId] = std::move(request);
  folderIdToChangedItemsMap[folderId] = std::move(updated);
  folderIdToDeletedItemsMap[folderId] = std::move(deleted);
  updated.clear();
  deleted.clear();
}

ChangeEnumerationResponse EnumerationPagingTracker::enumerate(ChangeEnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedBatchSize);
  const std::int64_t folderId = request.folderInodeId;
  const std::int64_t batchSize = request.suggestedBatchSize;
  if (!isFolderChangeTracked(folderId)) {
    KIV_LOG_WARNING << "Change enumeration request not found for folderId: " << folderId;
    return finishedEmptyChanges();
  }
  const auto updated = folderIdToChangedItemsMap.find(folderId);
  if (updated == folderIdToChangedItemsMap.end()) {
    KIV_LOG_WARNING << "Change enumeration request made for folder inode ID: " << folderId
                    << ", has no items available in folderIdToChangedItemsMap";
    return finishedEmptyChanges();
  }

  ChangeEnumerationResponse response;
  KIV_LOG_INFO << "Enumerating changes for request with folderId: " << folderId
               << " syncAnchor: " << request.syncAnchor << " suggested batch size: " << batchSize
               << " total changed items: " << updated->second.size();
  // True only while everything so far fits in this batch; the deletion step below may still turn
  // it false. With batch size 2, three updated items make it false and two leave it true.
  bool allSent = batchSize >= static_cast<std::int64_t>(updated->second.size());
  if (!allSent) {
    // Copied first, then dropped from the queue by the update call; the reverse order would skip a
    // batch.
    response.updatedItems = getSinglePageOfChangedItems(batchSize, updated, folderIdToChangedItemsMap.cend());
    updateChangedItemsToNextPage(request);
  } else {
    response.updatedItems.assign(updated->second.begin(), updated->second.end());
    // The queue is emptied but its map entry stays. Deletions may need further batches, and those
    // calls must still find the entry while sending no updated item twice.
    updated->second.clear();
  }

  const auto deleted = folderIdToDeletedItemsMap.find(folderId);
  if (deleted == folderIdToDeletedItemsMap.end()) {
    KIV_LOG_WARNING << "Change enumeration request made for folder inode ID: " << folderId
                    << ", has no items available in folderIdToDeletedItemsMap";
    response.finished = true;
    return response;
  }
  KIV_LOG_INFO << "Enumerating deleted items for request with folderId: " << folderId
               << " syncAnchor: " << request.syncAnchor << " suggested batch size: " << batchSize
               << " total deleted items: " << deleted->second.size();
  // Deletions are cut by the same batch size independently of the updates, so one response can
  // carry up to batchSize of each. Leftover deletions keep the enumeration open even when all
  // updates have been sent.
  if (batchSize < static_cast<std::int64_t>(deleted->second.size())) {
    response.deletedItems = getSinglePageOfDeletedItems(batchSize, deleted, folderIdToDeletedItemsMap.cend());
    updateDeletedItemsToNextPage(request);
    allSent = false;
  } else {
    response.deletedItems.assign(deleted->second.begin(), deleted->second.end());
    deleted->second.clear();
  }

  // The new anchor is one above the anchor the request carried, so 100 is answered with 101. It is
  // stored as well as returned, so getChangeEnumerationRequest shows the latest anchor between
  // batches.
  ++request.syncAnchor;
  response.currSyncAnchor = request.syncAnchor;
  folderIdToChangeRequestMap[folderId] = std::move(request);
  response.finished = allSent;
  if (allSent) {
    removeChangeEnumerationRequest(folderId);
  }
  return response;
}

// Drops one batch from the updated items only. The tracked request and its anchor are left to
// enumerate, which advances the anchor once per response and not once per queue.
void EnumerationPagingTracker::updateChangedItemsToNextPage(ChangeEnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedBatchSize);
  if (auto queue = folderIdToChangedItemsMap.find(request.folderInodeId);
      queue != folderIdToChangedItemsMap.end()) {
    dropFirst(queue->second, request.suggestedBatchSize);
  } else {
    KIV_LOG_WARNING << "Change Enumeration request not found for folder with inode ID: "
                    << request.folderInodeId;
  }
}

// The deletion counterpart, which likewise leaves the anchor alone. It must follow
// getSinglePageOfDeletedItems with the same batch size, or ids would be skipped or sent again.
void EnumerationPagingTracker::updateDeletedItemsToNextPage(ChangeEnumerationRequest request) {
  KIV_ASSERT_ENGINE_LOCKED();
  requireValidPageSize(request.suggestedBatchSize);
  if (auto queue = folderIdToDeletedItemsMap.find(request.folderInodeId);
      queue != folderIdToDeletedItemsMap.end()) {
    dropFirst(queue->second, request.suggestedBatchSize);
  } else {
    KIV_LOG_WARNING << "Change Enumeration request not found for folder with inode ID: "
                    << request.folderInodeId;
  }
}

// Clears the request and both queues in one step, since isFolderChangeTracked judges by the
// request map alone. Unknown ids are ignored.
void EnumerationPagingTracker::removeChangeEnumerationRequest(std::int64_t folderId) {
  KIV_ASSERT_ENGINE_LOCKED();
  folderIdToChangeRequestMap.erase(folderId);
  folderIdToChangedItemsMap.erase(folderId);
  folderIdToDeletedItemsMap.erase(folderId);
}

bool EnumerationPagingTracker::isFolderChangeTracked(std::int64_t folderId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return folderIdToChangeRequestMap.count(folderId) != 0;
}

// Hands out a copy of the request as last stored, with the anchor already advanced past the
// batches sent. It throws for an untracked id, including one whose last batch has just gone out.
ChangeEnumerationRequest EnumerationPagingTracker::getChangeEnumerationRequest(std::int64_t folderId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto tracked = folderIdToChangeRequestMap.find(folderId);
  if (tracked == folderIdToChangeRequestMap.end()) {
    KIV_LOG_WARNING << "Change enumeration request for folder ID: " << folderId
                    << ", not found in folderIdToChangeRequestMap";
    KIV_THROW(FolderIdNotFoundInEnumerationRequestMapException());
  }
  return tracked->second;
}

}  // namespace kiv
