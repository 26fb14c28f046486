// Folder-change and working-set-change batches.
#include "tarnel/ipc/fpe/enumerationhandler.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/deletetombstonecleardeleteditemstx.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

// The sync anchor attribute of a node, for incrementFSNodeAttributeByStep.
constexpr unsigned int kSyncAnchorMask = 1;

void logFolderChangeItem(const TarnelToFpeNodeMetadata& record) {
  KIV_LOG_DEBUG << "Node name: " << record.tarnelNodeMetadata.name
                << "; Node inode-id: " << record.tarnelNodeMetadata.inodeId
                << "; Metadata version: " << record.metadataVersion
                << "; Content version: " << record.contentVersion << "; Icon overlay: " << record.iconOverlay;
}

// A batch of 0 or below would divide by zero in the folder's anchor step and never finish on the
// working-set side; such a request is refused before anything changes.
void requirePositiveBatchSize(const ChangeEnumerationRequest& request) {
  if (!EnumerationPagingTracker::isValidPageSize(request.suggestedBatchSize)) {
    // Both handlers call this inside their try block, so the exception does not leave them: it
    // ends as an error report that carries the request back.
    KIV_THROW(InvalidEnumerationPageSizeException()
              << exceptionExceptionMessage("Change enumeration batch size must be above 0, got " +
                                           std::to_string(request.suggestedBatchSize)));
  }
}

}  // namespace

// Under the engine mutex a request takes one of three ways. A node that is not a folder is
// answered with its own record, a folder whose anchor is not above the request's is answered as up
// to date, and otherwise the next batch of a snapshot held by pagingTracker_ is returned. The
// snapshot is reused while the extension keeps sending the anchor of the previous batch. Whichever
// way is taken, the report goes to fpeSender_ only after the mutex is released.
void EnumerationHandler::handleFolderChangeRequest(const ChangeEnumerationRequest& request) {
  KIV_LOG_INFO << "Starting change enumeration for enumeratorIdentifier: " << request.enumeratorIdentifier
               << " folderInodeId: " << request.folderInodeId << " syncAnchor: " << request.syncAnchor;
  ChangeEnumerationResponse response;
  response.folderInodeId = request.folderInodeId;
  response.enumeratorIdentifier = request.enumeratorIdentifier;

  // Declared outside the try block so that the catch block can still see and release it.
  CheckableMutexLock lock(engineMutex_);
  try {
    requirePositiveBatchSize(request);
    const InodeId folderId(request.folderInodeId);
    const std::shared_ptr<MacFSNode> node = getNodeEnumerationHelper(folderId);

    if (!node->isFolder()) {
      KIV_LOG_INFO << "Tarnel was asked to enumerate " << request.folderInodeId
                   << ", but it's not a folder. Returning directly";
      TarnelToFpeNodeMetadata record = recordFor(*node);
      logFolderChangeItem(record);
      response.updatedItems.push_back(std::move(record));
      response.finished = true;
    } else {
      const FSFolderPtr folder = fileTreeManager_.getFolder(folderId);
      const std::uint64_t currentAnchor = getItemSyncAnchorImpl(request.folderInodeId);
      const auto requestAnchor = static_cast<std::uint64_t>(request.syncAnchor);

      // An anchor above the folder's also counts as up to date, and the answer carries the
      // folder's own anchor. This comes before the check for fetched children, so an unfetched
      // folder without news still gets a normal answer.
      if (currentAnchor <= requestAnchor) {
        KIV_LOG_INFO << "Folder is already up-to-date enumeratorIdentifier: " << request.enumeratorIdentifier
                     << " folderInodeId: " << request.folderInodeId << " syncAnchor: " << request.syncAnchor
                     << " currSyncAnchor: " << currentAnchor;
        response.finished = true;
        response.currSyncAnchor = static_cast<std::int64_t>(currentAnchor);
      } else {
        if (!folder->areChildrenNodesReady()) {
          KIV_LOG_ERROR << "Folder InodeId: " << request.folderInodeId << " is not already fetched.";
          throw util::ipc::IpcFpeException(FSErrorCode::FOLDER_NOT_FETCHED);
        }

        // The tracked anchor moves on with each batch, so a request that continues the enumeration
        // matches it. With any other anchor the old snapshot is dropped, and the separate check
        // below then takes a new one within the same request.
        if (pagingTracker_.isFolderChangeTracked(request.folderInodeId)) {
          const std::int64_t trackedAnchor =
              pagingTracker_.getChangeEnumerationRequest(request.folderInodeId).syncAnchor;
          if (trackedAnchor != request.syncAnchor) {
            KIV_LOG_WARNING << "Change enumeration request made for unexpected syncAnchor, folderId: "
                            << request.folderInodeId << ", requested syncAnchor: " << request.syncAnchor
                            << ", tracked syncAnchor: " << trackedAnchor;
            pagingTracker_.removeChangeEnumerationRequest(request.folderInodeId);
          }
        }

        if (!pagingTracker_.isFolderChangeTracked(request.folderInodeId)) {
          // The children are recorded once and paged from the tracker afterwards, so a change in
          // the folder between two batches cannot shift items from one batch to another.
          EnumerationItems updated;
          for (const FSNodePtr& child : folder->getChildrenNodes()) {
            TarnelToFpeNodeMetadata record = recordFor(*child);
            logFolderChangeItem(record);
            updated.push_back(std::move(record));
          }
          EnumerationPagingTracker::DeletedItems deleted;
          // Read before the anchor is raised: an enumerator that is not registered on the folder
          // fails here and leaves the anchor as it was.
          for (const InodeId deletedId :
               deleteTombstoneManager_.getDeletedItemsForEnumerator(request.enumeratorIdentifier, folderId)) {
            deleted.push_back(static_cast<std::int64_t>(deletedId.get()));
          }

          // One anchor step per batch, so that the extension, whose anchor rises by one per
          // batch, still finds the folder changed after the last one and takes a fresh snapshot.
          const auto batchSize = static_cast<std::uint64_t>(request.suggestedBatchSize);
          // Updated and deleted items are paged side by side, so the longer list sets the number
          // of batches, rounded up. Five updates and one deletion in batches of 2 give (5 + 1) / 2
          // = 3. Two empty lists give 0, which leaves the anchor alone although one empty,
          // finished batch is still sent.
          const std::uint64_t longest = std::max<std::uint64_t>(updated.size(), deleted.size());
          const std::uint64_t batches = (longest + batchSize - 1) / batchSize;
          // Committed before the snapshot is tracked. If raising the anchor fails, nothing is
          // tracked and the next request starts over with a new snapshot.
          TransactionsOnThread unit(database_);
          dataModificationHandler_.incrementFSNodeAttributeByStep(*node, kSyncAnchorMask, batches);
          unit.commit();

          pagingTracker_.addTrackingForChangeEnumerationRequest(request, updated, deleted);
        }

        ChangeEnumerationResponse batch = pagingTracker_.enumerate(request);
        response.updatedItems = std::move(batch.updatedItems);
        response.deletedItems = std::move(batch.deletedItems);
        response.currSyncAnchor = batch.currSyncAnchor;
        response.finished = batch.finished && folder->areChildrenNodesReady();

        // Tombstones stay until the last batch, so an enumeration that is restarted halfway
        // reports the deletions again. The manager's set and the stored rows are cleared under one
        // commit to keep them in step.
        if (batch.finished) {
          TransactionsOnThread unit(database_);
          TransactionsOnThread::add<DeleteTombstoneClearDeletedItemsTx>(deleteTombstoneManager_)
              .clearDeletedItemsForEnumerator(request.enumeratorIdentifier, folderId);
          dataModificationHandler_.removeDeleteTombstoneEnumeratorToDeletedItem(request.enumeratorIdentifier);
          unit.commit();
        }
      }
    }

    updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(response.updatedItems, lock);
  } catch (...) {
    // An open unit of work has rolled back by now, with the mutex still held.
    if (lock.owns_lock()) {
      // Works whether the failure came with the mutex held or already released, and keeps the
      // error report outside the mutex.
      lock.unlock();
    }
    KIV_LOG_WARNING << "Unable to handle change enumeration request for: " << request.folderInodeId << ". "
                    << currentExceptionDiagnosticInformation();
    fpeSender_->reportFolderChangeEnumerationError(request);
    return;
  }
  lock.unlock();
  fpeSender_->reportFolderChangeEnumerationResponse(response);
  KIV_LOG_DEBUG << "Exiting";
}

// Keeps no snapshot: the request's anchor is a position in the log of working-set changes. Entries
// up to it are dropped, and the next suggestedBatchSize anchors after it are reported. The folder
// inode id is only echoed and logged, not looked up.
void EnumerationHandler::handleWSChangeRequest(const ChangeEnumerationRequest& request) {
  ChangeEnumerationResponse response;
  response.folderInodeId = request.folderInodeId;
  response.enumeratorIdentifier = request.enumeratorIdentifier;
  const auto requestAnchor = static_cast<std::uint64_t>(request.syncAnchor);
  KIV_LOG_INFO << "Received WS change enumeration request from sync anchor: " << requestAnchor;

  CheckableMutexLock lock(engineMutex_);
  try {
    // Has to come before the clean-up, or a refused request would already have dropped log
    // entries.
    requirePositiveBatchSize(request);
    // The extension's anchor acknowledges every change up to it.
    cleanOutOldWSChangesUpTo(requestAnchor);
    const std::uint64_t currentAnchor = workingSetChangeTracker_.getCurrentWorkingSetSyncAnchor();

    if (currentAnchor <= requestAnchor) {
      KIV_LOG_INFO << "No new WS changes to report (fromSyncAnchor: " << requestAnchor
                   << "; newSyncAnchor: " << currentAnchor << ").";
      response.finished = true;
      response.currSyncAnchor = static_cast<std::int64_t>(currentAnchor);
    } else {
      const auto batchSize = static_cast<std::uint64_t>(request.suggestedBatchSize);
      for (const InodeId inode :
           workingSetChangeTracker_.getChangesAfterSyncAnchor(requestAnchor, batchSize)) {
        FSNodePtr node;
        try {
          // The log holds only inode ids, so the tree decides what kind of change is reported. An
          // item that was changed and later removed is reported as deleted, even for the earlier
          // entry.
          node = fileTreeManager_.getNode(inode);
        } catch (const NodeNotFoundException&) {
          KIV_LOG_INFO << "Deleted node inodeID: " << inode;
          response.deletedItems.push_back(static_cast<std::int64_t>(inode.get()));
          continue;
        }
        TarnelToFpeNodeMetadata record = recordFor(*node);
        KIV_LOG_DEBUG << "Changed node inodeID: " << inode << "; name: " << record.tarnelNodeMetadata.name
                      << "; parent id: " << record.tarnelNodeMetadata.parentId
                      << "; Metadata version: " << record.metadataVersion
                      << "; Content version: " << record.contentVersion
                      << "; Icon overlay: " << record.iconOverlay
                      << "; Content policy: " << record.contentPolicyMFO;
        response.updatedItems.push_back(std::move(record));
      }
      // The batch is measured in anchors, not items, so an inode changed twice makes it shorter
      // without moving its end. With the log at 15 and batches of 3, a request from 10 ends at 13
      // and is unfinished; one from 13 would end at 16, is capped to 15 and is finished. Without
      // the cap the extension would acknowledge entry 16 before seeing it.
      const std::uint64_t end = requestAnchor + batchSize;
      response.currSyncAnchor = static_cast<std::int64_t>(std::min(end, currentAnchor));
      response.finished = end >= currentAnchor;
    }

    updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(response.updatedItems, lock);
  } catch (...) {
    if (lock.owns_lock()) {
      lock.unlock();
    }
    KIV_LOG_ERROR << "Unable to handle change enumeration request for: " << request.folderInodeId << ". "
                  << currentExceptionDiagnosticInformation();
    fpeSender_->reportWorkingSetChangeEnumerationError(request);
    return;
  }
  lock.unlock();
  fpeSender_->reportWorkingSetChangeEnumerationResponse(response);
}

}  // namespace kiv
