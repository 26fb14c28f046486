// Folder-item and working-set-item pages.
#include "tarnel/ipc/fpe/enumerationhandler.h"

#include <boost/thread/exceptions.hpp>
#include <utility>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/basefsfolder.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/wire/metrics.h"

namespace kiv {
namespace {

// Answers the extension's page requests, either for one folder's children or for the whole node
// tree (the working set). A first request copies the nodes into records under the engine mutex,
// and pagingTracker_ carries that snapshot over to later requests, so their pages don't read the
// tree again. Only the page about to be sent gets its icon overlays and menus, and the mutex is
// released before sending. Working-set markers must arrive in sequence, while folder markers go to
// the tracker unchecked. Failures become error reports, except a thread interruption, which passes
// through to the caller.
void logItem(const TarnelToFpeNodeMetadata& record) {
  KIV_LOG_DEBUG << "Node name: " << record.tarnelNodeMetadata.name
                << "; Node inode-id: " << record.tarnelNodeMetadata.inodeId
                << "; Metadata version: " << record.metadataVersion
                << "; Content version: " << record.contentVersion << "; Icon overlay: " << record.iconOverlay;
}

// Echoes the request's two identifiers so that the answer can be matched to its enumerator. Items
// stay empty and finished stays false until a branch of the handler fills them in.
EnumerationResponse emptyResponseFor(const EnumerationRequest& request) {
  EnumerationResponse response;
  response.folderInodeId = request.folderInodeId;
  response.enumeratorIdentifier = request.enumeratorIdentifier;
  response.finished = false;
  return response;
}

}  // namespace

void EnumerationHandler::handleFolderRequest(const EnumerationRequest& request) {
  EnumerationResponse response = emptyResponseFor(request);
  KIV_LOG_INFO << "Starting Folder enumeration: folderInodeId: " << request.folderInodeId
               << " pageMarker: " << request.pageMarker;
  try {
    CheckableMutexLock lock(engineMutex_);
    const auto node = getNodeEnumerationHelper(InodeId(request.folderInodeId));
    if (!node->isFolder()) {
      KIV_LOG_INFO << "Tarnel was asked to enumerate " << request.folderInodeId
                   << ", but it's not a folder. Returning directly";
      // A file is answered as its own single item, whatever the page marker; marker 7 gives the
      // same answer as 0.
      response.items.push_back(recordFor(*node));
      logItem(response.items.back());
      response.finished = true;
    } else if (pagingTracker_.isFolderEnumeratorIdTracked(request.folderInodeId)) {
      // Tracking is looked up by folder, not by enumerator: a second enumerator on the same folder
      // joins the snapshot already held, so it brings an empty list and doesn't see children added
      // since.
      EnumerationItems none;
      pagingTracker_.addTrackingForFolderEnumerationRequest(request, none);
      EnumerationResponse page = pagingTracker_.enumerateFolder(request);
      response.items = std::move(page.items);
      response.finished = page.finished;
    } else {
      const auto folder = fileTreeManager_.getFolder(InodeId(request.folderInodeId));
      EnumerationItems snapshot;
      for (const auto& child : folder->getChildrenNodes()) {
        snapshot.push_back(recordFor(*child));
        logItem(snapshot.back());
      }
      // The snapshot has to be registered before enumerateFolder, which cuts even the first page
      // from it.
      pagingTracker_.addTrackingForFolderEnumerationRequest(request, snapshot);
      EnumerationResponse page = pagingTracker_.enumerateFolder(request);
      response.items = std::move(page.items);
      // Children still arriving from the cloud: the extension must come back for more.
      response.finished = page.finished && folder->areChildrenNodesReady();
      KIV_LOG_INFO << "Returning " << response.items.size() << " items";
    }
    // Runs after paging, so 10 children with a page size of 4 cost 4 icon calls here, not 10. If a
    // call throws, the whole page is replaced by an error report.
    updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(response.items, lock);
    lock.unlock();
    fpeSender_->reportFolderEnumerationResponse(response);
  } catch (const boost::thread_interrupted&) {
    // Must come before the catch-all, which would otherwise swallow the request to stop the thread
    // and report it as a failed enumeration.
    throw;
  } catch (const FpeOperationException& e) {
    KIV_LOG_WARNING << "Unable to handle enumeration request for: " << request.folderInodeId << ". "
                    << currentExceptionDiagnosticInformation();
    fpeSender_->reportFolderEnumerationError(request, e.errorCode == FSErrorCode::ITEM_DOESNT_EXIST
                                                          ? EnumerationError::NO_SUCH_ITEM
                                                          : EnumerationError::UNKNOWN);
  } catch (...) {
    KIV_LOG_WARNING << "Unable to handle enumeration request for: " << request.folderInodeId << ". "
                    << currentExceptionDiagnosticInformation();
    fpeSender_->reportFolderEnumerationError(request, EnumerationError::UNKNOWN);
  }
}

// Returns when the request may go on, either with the tracked page expected next or with nothing
// tracked and marker 0; otherwise throws. The caller tells the two apart by asking the tracker
// again.
void EnumerationHandler::verifyWSEnumerationRequestInPagingTracker(const EnumerationRequest& request) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const std::int64_t id = request.folderInodeId;
  if (pagingTracker_.isWSEnumeratorIdTracked(id)) {
    if (request.pageMarker == pagingTracker_.getWSEnumerationRequest(id).pageMarker) {
      return;
    }
    // A mismatch drops the enumeration before the marker is looked at. If 2 is expected and 7
    // arrives, 7 expires, and a later 2 expires too; only marker 0 starts afresh.
    pagingTracker_.removeWSEnumerationRequest(id);
    if (request.pageMarker == 0) {
      KIV_LOG_WARNING << "PageMarker in request with identifier (" << id
                      << ") is 0 while not expected, restarting the enumeration";
      return;
    }
    KIV_LOG_ERROR << "PageMarker in request with identifier (" << id
                  << ") doesn't match pageMarker in paging tracker";
    KIV_THROW(FpeExpiredPageMarkerException());
  }
  if (request.pageMarker == 0) {
    return;
  }
  KIV_LOG_ERROR << "No enumerationRequest found for identifier (" << id << ") but its pageMarker isn't 0";
  KIV_THROW(FpeExpiredPageMarkerException());
}

void EnumerationHandler::handleWSRequest(const EnumerationRequest& request) {
  EnumerationResponse response = emptyResponseFor(request);
  KIV_LOG_INFO << "Starting WS enumeration pageMarker: " << request.pageMarker;
  try {
    CheckableMutexLock lock(engineMutex_);
    verifyWSEnumerationRequestInPagingTracker(request);
    if (pagingTracker_.isWSEnumeratorIdTracked(request.folderInodeId)) {
      EnumerationResponse page = pagingTracker_.enumerateWorkingSet(request);
      response.items = std::move(page.items);
      response.finished = page.finished;
    } else {
      EnumerationItems items;
      fileTreeManager_.getFileTree().forEachNode([&](MacFSNode& node) {
        items.push_back(recordFor(node));
        logItem(items.back());
      });
      // Only a set larger than one page needs tracking: 5 nodes at page size 5 are answered at
      // once, while 12 go out as 5, 5 and 2. The cast keeps the comparison signed, so a negative
      // page size isn't turned into a huge one.
      if (static_cast<std::int64_t>(items.size()) > request.suggestedPageSize) {
        pagingTracker_.addTrackingForWSEnumerationRequest(request, items);
        EnumerationResponse page = pagingTracker_.enumerateWorkingSet(request);
        response.items = std::move(page.items);
        response.finished = page.finished;
      } else {
        response.items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        response.finished = true;
      }
      KIV_LOG_INFO << "Returning " << response.items.size() << " items";
    }
    updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(response.items, lock);
    lock.unlock();
    fpeSender_->reportWorkingSetEnumerationResponse(response);
  } catch (const boost::thread_interrupted&) {
    // Keeps an interruption out of the catch-all below, so no answer is sent for it.
    throw;
  } catch (const FpeExpiredPageMarkerException&) {
    KIV_LOG_ERROR << "Expired pageMarker in enumeration request for: " << request.folderInodeId << ". "
                  << currentExceptionDiagnosticInformation();
    metrics::sendPageMarkerExpiredMetrics("enumerationHandler", ipcSender_);
    // Reported apart from other failures, since the enumeration can be started again from marker
    // 0.
    fpeSender_->reportWorkingSetEnumerationError(request, EnumerationError::MARKER_EXPIRED);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to handle enumeration request for: " << request.folderInodeId << ". "
                  << currentExceptionDiagnosticInformation();
    fpeSender_->reportWorkingSetEnumerationError(request, EnumerationError::UNKNOWN);
  }
}

}  // namespace kiv
