// Queues, workers, folder admission, fetch reports, node lookup, decoration and the helpers of
// the change enumerations.
#include "tarnel/ipc/fpe/enumerationhandler.h"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <functional>
#include <string>
#include <utility>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/domain/workingsetchangetrackerclearchangestx.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/freedmemory.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"
#include "tarnel_types.h"

namespace kiv {
namespace {

constexpr char kModule[] = "enumerationhandler";
constexpr char kNodeNotFoundMetric[] = "FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION";
// A clearing of this many working-set changes or more hands the memory it freed back to the
// system; smaller ones free too little to be worth the allocator's walk.
constexpr std::size_t kClearedChangesWorthReleasing = 10000;

// The extension's code for a failure of the admission in flight: only a missing item is told
// apart.
EnumerationError::type admissionErrorCode() {
  // Rethrows the exception being handled in order to sort it by type, so this may only be called
  // from inside a catch block; with nothing in flight, a bare throw terminates the process.
  try {
    throw;
  } catch (const FpeOperationException& e) {
    return e.errorCode == FSErrorCode::ITEM_DOESNT_EXIST ? EnumerationError::NO_SUCH_ITEM
                                                         : EnumerationError::UNKNOWN;
  } catch (...) {
    return EnumerationError::UNKNOWN;
  }
}

// Takes the caller's lock again when the decoration ends, also when a call failed.
}  // namespace

// Stores its collaborators and starts the threads in the body rather than in the initializer list,
// because the workers use the queues and mutexes, which are declared after the references and must
// be constructed by then.
EnumerationHandler::EnumerationHandler(
    std::shared_ptr<FpeLocalDataManager> localDataManager, FileTreeManager& fileTreeManager,
    FpeFleFactory& fleFactory, std::shared_ptr<FpeSender> fpeSender, IpcSender& ipcSender,
    IsMarkedForOffline& isMarkedForOffline, const EnumerationPagingTracker& pagingTracker,
    FolderFetcher& folderFetcher, FpeDatabase& database, WorkingSetChangeTracker& workingSetChangeTracker,
    DeleteTombstoneManager& deleteTombstoneManager, FpeDataModificationHandler& dataModificationHandler,
    CheckableMutex& engineMutex, ExitSignal& exitSignal)
    : localDataManager_(std::move(localDataManager)),
      fileTreeManager_(fileTreeManager),
      fleFactory_(fleFactory),
      fpeSender_(std::move(fpeSender)),
      ipcSender_(ipcSender),
      isMarkedForOffline_(isMarkedForOffline),
      pagingTracker_(pagingTracker),
      folderFetcher_(folderFetcher),
      database_(database),
      workingSetChangeTracker_(workingSetChangeTracker),
      deleteTombstoneManager_(deleteTombstoneManager),
      dataModificationHandler_(dataModificationHandler),
      engineMutex_(engineMutex),
      exitSignal_(exitSignal) {
  startWorkers();
}

EnumerationHandler::~EnumerationHandler() {
  // Each ScopedThread interrupts and joins when released; the last started goes first.
  while (!workers_.empty()) {
    // Popping one at a time fixes the stopping order, which the vector's own destructor would not
    // promise. It also ends each thread while the queues it uses still exist, since members are
    // destroyed only after this body.
    workers_.pop_back();
  }
}

// Wraps each handler in the std::function type for which runWorker is explicitly instantiated
// further down. The folder and working-set workers log when they notice the exit signal; the two
// change workers leave silently.
void EnumerationHandler::startWorkers() {
  using RequestHandle = std::function<void(const EnumerationRequest&)>;
  using ChangeHandle = std::function<void(const ChangeEnumerationRequest&)>;
  workers_.push_back(std::make_shared<ScopedThread>([this] {
    runWorker(folderQueue_, "FolderEnumerationHandler", true,
              RequestHandle([this](const EnumerationRequest& r) { handleFolderRequest(r); }));
  }));
  workers_.push_back(std::make_shared<ScopedThread>([this] {
    runWorker(folderChangeQueue_, "FolderChangeEnumerationHandler", false,
              ChangeHandle([this](const ChangeEnumerationRequest& r) { handleFolderChangeRequest(r); }));
  }));
  workers_.push_back(std::make_shared<ScopedThread>([this] {
    runWorker(workingSetQueue_, "WorkingSetEnumerationHandler", true,
              RequestHandle([this](const EnumerationRequest& r) { handleWSRequest(r); }));
  }));
  workers_.push_back(std::make_shared<ScopedThread>([this] {
    runWorker(workingSetChangeQueue_, "WorkingSetChangeEnumerationHandler", false,
              ChangeHandle([this](const ChangeEnumerationRequest& r) { handleWSChangeRequest(r); }));
  }));
}

template <typename Request>
void EnumerationHandler::append(RequestQueue<Request>& queue, const Request& request) {
  {
    BoostMutexLock guard(queue.mutex);
    queue.requests.push_back(request);
  }
  // One notification is enough because each queue has a single worker. It is sent after the guard
  // is gone, so the woken worker does not run straight into a mutex that is still held.
  queue.cv.notify_one();
}

// Does not wait: an empty queue gives nullopt. The request is moved out and its slot removed under
// one lock, so two takers cannot get the same request.
template <typename Request>
std::optional<Request> EnumerationHandler::takeNext(RequestQueue<Request>& queue) {
  BoostMutexLock guard(queue.mutex);
  if (queue.requests.empty()) {
    return std::nullopt;
  }
  std::optional<Request> request(std::move(queue.requests.front()));
  queue.requests.pop_front();
  return request;
}

// `logName` is the thread's name without the word "thread", as the exit signal's reason takes it.
template <typename Request, typename Handle>
void EnumerationHandler::runWorker(RequestQueue<Request>& queue, const char* logName, bool logExit,
                                   Handle handle) {
  KIV_LOG_INFO << "Running " << logName << " thread";
  try {
    // The outer loop sleeps until there is work and the inner loop drains the queue. The exit
    // signal is tested in both, so a worker stops after the request in hand and leaves the rest of
    // the queue unanswered.
    for (;;) {
      if (exitSignal_.isExitTriggered()) {
        if (logExit) {
          KIV_LOG_INFO << logName << " thread detected exitsignal and will exit";
        }
        return;
      }
      {
        // Emptiness is read under the mutex the wait releases, so an append in between wakes us.
        BoostMutexLock lock(queue.mutex);
        // A loop rather than an if, since a condition variable may wake without a notification.
        while (queue.requests.empty()) {
          // This wait is a Boost interruption point, which is how the destructor gets an idle
          // worker out.
          queue.cv.wait(lock.native());
        }
      }
      while (!exitSignal_.isExitTriggered()) {
        std::optional<Request> request = takeNext(queue);
        // The queue has been drained; go back to the outer loop and sleep.
        if (!request) {
          break;
        }
        // No queue mutex is held here, so new requests can be appended while a slow one is being
        // served.
        handle(*request);
        // Lets an interruption take effect between two requests even when the queue never runs
        // empty and the wait above is not reached.
        boost::this_thread::interruption_point();
      }
    }
  } catch (const boost::thread_interrupted&) {
    KIV_LOG_INFO << logName << " thread was interrupted and will exit";
  } catch (...) {
    // An exception that escapes a handler ends this worker for good; the loop is not resumed. Its
    // queue would then have nobody to serve it, so the whole engine is ended, unless an exit is
    // already under way.
    KIV_LOG_ERROR << logName
                  << " thread had an unexpected error: " << currentExceptionDiagnosticInformation();
    if (!exitSignal_.isExitTriggered()) {
      endEngineForThreadFailure(exitSignal_, logName);
    }
  }
}

// The workers and the tests' own worker run with these handles.
template void
EnumerationHandler::runWorker<EnumerationRequest, std::function<void(const EnumerationRequest&)>>(
    RequestQueue<EnumerationRequest>&, const char*, bool, std::function<void(const EnumerationRequest&)>);

// Decides under the engine mutex what becomes of the request. A non-folder is queued at once, a
// detached folder's request is dropped, a fetched folder's request is queued, and an unfetched
// folder's request is parked until a fetch report arrives. Failures are only noted inside the lock
// and reported after it.
void EnumerationHandler::addFolderRequest(const EnumerationRequest& request) {
  // Both live outside the locked block so that the warning and the report to the extension happen
  // with the engine mutex released.
  std::optional<EnumerationError::type> failure;
  std::string diagnostic;
  {
    CheckableMutexLock lock(engineMutex_);
    try {
      const std::shared_ptr<MacFSNode> node = getNodeEnumerationHelper(InodeId(request.folderInodeId));
      // An item that is not a folder has no listing to fetch, so its request needs no folder
      // lookup and goes straight to the worker.
      if (!node->isFolder()) {
        addFolderEnumerationRequest(request);
        return;
      }
      const FSFolderPtr folder = fileTreeManager_.getFolder(InodeId(request.folderInodeId));
      if (folder->wasDetached()) {
        KIV_LOG_DEBUG << "Skipped folder with inodeID: " << request.folderInodeId << ". Folder was detached.";
        return;
      }
      const FolderFetchAdditionalDataPtr data =
          makeFolderFetchAdditionalData(FolderFetchInitiatorProcess{"fpetarnel", std::nullopt});
      if (folder->wasFetched()) {
        // For a folder whose listing is known, a new fetch is started only if the paging tracker
        // does not hold its id. Either way the request is queued now and does not wait for that
        // fetch.
        if (!pagingTracker_.isFolderEnumeratorIdTracked(request.folderInodeId)) {
          folderFetcher_.startFolderFetch(folder, data);
        }
        addFolderEnumerationRequest(request);
      } else {
        // Parked before the fetch starts, so that a report about this folder finds the request
        // waiting.
        addUnfetchedRequest(request);
        folderFetcher_.startFolderFetch(folder, data);
      }
    } catch (...) {
      // The diagnostic text and the error code both come from the exception in flight, so they
      // must be taken before this block ends.
      diagnostic = currentExceptionDiagnosticInformation();
      failure = admissionErrorCode();
    }
  }
  if (failure) {
    KIV_LOG_WARNING << "Unable to handle enumeration request for: " << request.folderInodeId << ". "
                    << diagnostic;
    fpeSender_->reportFolderEnumerationError(request, *failure);
  }
}

void EnumerationHandler::addFolderEnumerationRequest(const EnumerationRequest& request) {
  append(folderQueue_, request);
}

void EnumerationHandler::addUnfetchedRequest(const EnumerationRequest& request) {
  BoostMutexLock guard(unfetchedMutex_);
  // Holds one request per folder: a later one for the same inode replaces the one parked before
  // it.
  unfetchedRequests_.insert_or_assign(request.folderInodeId, request);
}

void EnumerationHandler::addFolderChangeEnumerationRequest(const ChangeEnumerationRequest& request) {
  append(folderChangeQueue_, request);
}

void EnumerationHandler::addWorkingSetEnumerationRequest(const EnumerationRequest& request) {
  append(workingSetQueue_, request);
}

void EnumerationHandler::addWorkingSetChangeEnumerationRequest(const ChangeEnumerationRequest& request) {
  append(workingSetChangeQueue_, request);
}

// Moves the parked request to the folder worker's queue. A folder without a parked request, such
// as one that was fetched for another caller, is ignored. The queue's mutex is taken inside the
// unfetched-request mutex, in keeping with the lock order.
void EnumerationHandler::reportFolderFetched(std::int64_t folderInodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  BoostMutexLock guard(unfetchedMutex_);
  if (const std::optional<EnumerationRequest> request = takeUnfetchedRequest(folderInodeId)) {
    addFolderEnumerationRequest(*request);
  }
}

// Narrows the sync application's reasons to the two codes used here: NOT_FOUND becomes
// NO_SUCH_ITEM, and any other reason, being offline for example, becomes UNKNOWN.
void EnumerationHandler::reportFolderFetchError(std::int64_t folderInodeId, const FolderFetchError& error) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  reportFolderEnumerationError(folderInodeId, error.reason == FolderFetchErrorReason::NOT_FOUND
                                                  ? EnumerationError::NO_SUCH_ITEM
                                                  : EnumerationError::UNKNOWN);
}

void EnumerationHandler::reportFolderEnumerationError(const std::int64_t& folderInodeId,
                                                      EnumerationError::type code) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  BoostMutexLock guard(unfetchedMutex_);
  // Taking the request removes it, so a second report for the same folder finds nothing and sends
  // nothing.
  if (const std::optional<EnumerationRequest> request = takeUnfetchedRequest(folderInodeId)) {
    // The sender only queues the call, so holding the mutex here is short.
    fpeSender_->reportFolderEnumerationError(*request, code);
  }
}

std::optional<EnumerationRequest> EnumerationHandler::takeUnfetchedRequest(std::int64_t folderInodeId) {
  const auto waiting = unfetchedRequests_.find(folderInodeId);
  if (waiting == unfetchedRequests_.end()) {
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the map's entry.
  EnumerationRequest request = std::move(waiting->second);
  unfetchedRequests_.erase(waiting);
  return request;
}

// This and the three methods after it take from the same queues as the workers, without waiting. A
// request taken here is gone for the worker.
std::optional<EnumerationRequest> EnumerationHandler::getNextFolderEnumerationRequest() {
  return takeNext(folderQueue_);
}

std::optional<ChangeEnumerationRequest> EnumerationHandler::getNextFolderChangeEnumerationRequest() {
  return takeNext(folderChangeQueue_);
}

std::optional<EnumerationRequest> EnumerationHandler::getNextWorkingSetEnumerationRequest() {
  return takeNext(workingSetQueue_);
}

std::optional<ChangeEnumerationRequest> EnumerationHandler::getNextWorkingSetChangeEnumerationRequest() {
  return takeNext(workingSetChangeQueue_);
}

std::shared_ptr<MacFSNode> EnumerationHandler::getNodeEnumerationHelper(InodeId inodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  try {
    // Only a missing node is translated. Other exceptions pass through unchanged, and
    // addFolderRequest reports those as UNKNOWN unless they carry the missing-item code
    // themselves.
    return fileTreeManager_.getNode(inodeId);
  } catch (const NodeNotFoundException&) {
    metrics::sendFpeMetricWithFolderGroupKeyValue(kModule, kNodeNotFoundMetric, inodeId, ipcSender_);
    throw util::ipc::IpcFpeException(FSErrorCode::ITEM_DOESNT_EXIST,
                                     static_cast<std::int64_t>(inodeId.get()));
  }
}

TarnelToFpeNodeMetadata EnumerationHandler::recordFor(const MacFSNode& node) {
  return fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(node, std::nullopt);
}

// Works in two steps: the offline marks are read while the engine mutex is held, then the sync
// application is asked with it released, so that a slow answer does not stall the rest of the
// engine.
void EnumerationHandler::updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(
    std::vector<TarnelToFpeNodeMetadata>& records, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  std::vector<bool> markedForOffline;
  // Entry i belongs to records[i], so the records must keep their order and number until the loop
  // below is done.
  markedForOffline.reserve(records.size());
  for (const TarnelToFpeNodeMetadata& record : records) {
    markedForOffline.push_back(isMarkedForOffline_(InodeId(record.tarnelNodeMetadata.inodeId)));
  }
  lock.whileUnlocked([&] {
    // If a call throws, the loop stops there: earlier records are already decorated, while the
    // later ones stay as they were.
    for (std::size_t i = 0; i < records.size(); ++i) {
      updateIconOverlaysAndMenuForTarnelToFpeNodeMetadataImpl(records[i], markedForOffline[i]);
    }
  });
}

void EnumerationHandler::updateIconOverlaysAndMenuForTarnelToFpeNodeMetadata(TarnelToFpeNodeMetadata& record,
                                                                             CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const bool markedForOffline = isMarkedForOffline_(InodeId(record.tarnelNodeMetadata.inodeId));
  lock.whileUnlocked(
      [&] { updateIconOverlaysAndMenuForTarnelToFpeNodeMetadataImpl(record, markedForOffline); });
}

// Converts the record to the form the sync application is asked with, then writes the answer back
// into the same record.
void EnumerationHandler::updateIconOverlaysAndMenuForTarnelToFpeNodeMetadataImpl(
    TarnelToFpeNodeMetadata& record, bool isMarkedForOffline) {
  const NodeMetadata nodeMetadata = fleFactory_.convertTarnelToFpeNodeMetadataToNodeMetadata(record);
  const CloudProviderIconAndMenu answer =
      ipcSender_.iconAndMenuForNodeMetadata(nodeMetadata, isMarkedForOffline);
  // Thrift's generated setters also flag an optional field as present; a plain assignment would
  // leave such a field out when the record is serialized.
  record.__set_iconOverlay(answer.iconOverlay);
  record.__set_fpeContextMenuItems(answer.contextMenuItems);
}

// Looks the node up directly, so a missing one surfaces as the tree's own exception, without the
// metric and translation of getNodeEnumerationHelper.
std::uint64_t EnumerationHandler::getItemSyncAnchorImpl(std::int64_t itemInodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
  const std::uint64_t anchor = node->getSyncAnchor();
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << " Sync Anchor: " << anchor;
  return anchor;
}

void EnumerationHandler::cleanOutOldWSChangesUpTo(std::uint64_t syncAnchor) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Kept outside the block because the size check has to come after the unit of work has ended.
  std::size_t clearedCount = 0;
  {
    TransactionsOnThread transactions(database_);
    // Adds the tracker's clearing to the unit of work opened above, which ties the in-memory log
    // to the database rows.
    auto& clearing =
        TransactionsOnThread::add<WorkingSetChangeTrackerClearChangesTx>(workingSetChangeTracker_);
    std::vector<std::uint64_t> cleared;
    // The tracker fills the list with the anchors it cleared, and exactly those are removed from
    // the database. If it returns false, the database is left alone.
    if (clearing.clearChangesUptoSyncAnchor(syncAnchor, cleared)) {
      dataModificationHandler_.removeWorkingSetSyncAnchorToChangedItem(
          std::vector<unsigned long long>(cleared.begin(), cleared.end()));
    }
    // Reached only when both removals went through; an exception before this point leaves the
    // block without a commit.
    transactions.commit();
    clearedCount = cleared.size();
  }
  // The log of a large drive takes tens of megabytes to clear (its unit of work keeps the entries
  // until it ends); what it freed lies below the nodes and would otherwise stay resident.
  if (clearedCount >= kClearedChangesWorthReleasing) {
    util::releaseFreedMemory();
  }
}

}  // namespace kiv
