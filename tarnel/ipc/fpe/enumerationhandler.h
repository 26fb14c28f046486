// Serves the extension's four asynchronous enumerations: folder items, working-set items and
// their changes are queued here and answered page by page, from four worker threads, through
// the sender to the extension; every item record leaves decorated with the icon overlay and
// menu that the sync application gives it.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fpe_enumeration_types.h"
#include "fpenodemetadata_types.h"
#include "shared/threads/mutex.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/thread.h"
#include "tarnel_fpe_enums.h"

namespace kiv {

class DeleteTombstoneManager;
class ExitSignal;
class FileTreeManager;
class FolderFetchError;
class FolderFetcher;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeFleFactory;
class FpeLocalDataManager;
class FpeSender;
class IpcSender;
class IsMarkedForOffline;
class MacFSNode;
class WorkingSetChangeTracker;

// A working-set page request whose marker is not the one the paging tracker expects.
KIV_DECLARE_EXCEPTION(FpeExpiredPageMarkerException, BaseException);

// Queues are first in, first out, one per kind; one worker per queue serves one request at a
// time, so requests of one kind are answered in arrival order while the four kinds run in
// parallel, apart from the engine-wide mutex that their handlers share. Lock order: engine
// mutex, then the unfetched-request mutex, then a queue's mutex; the last two are never held
// while the engine mutex is taken. Requests still queued when the exit signal fires, or at
// destruction, are never answered. Every reference must outlive the handler.
class EnumerationHandler : private NonCopyable {
 public:
  // Copies `pagingTracker`, then starts the workers (folder, folder change, working set,
  // working-set change).
  EnumerationHandler(std::shared_ptr<FpeLocalDataManager> localDataManager, FileTreeManager& fileTreeManager,
                     FpeFleFactory& fleFactory, std::shared_ptr<FpeSender> fpeSender, IpcSender& ipcSender,
                     IsMarkedForOffline& isMarkedForOffline, const EnumerationPagingTracker& pagingTracker,
                     FolderFetcher& folderFetcher, FpeDatabase& database,
                     WorkingSetChangeTracker& workingSetChangeTracker,
                     DeleteTombstoneManager& deleteTombstoneManager,
                     FpeDataModificationHandler& dataModificationHandler, CheckableMutex& engineMutex,
                     ExitSignal& exitSignal);
  // Interrupts and joins the workers, the working-set change worker first.
  ~EnumerationHandler();

  // --- Admission (extension server thread) ---

  // Queues a folder request, or parks it until its folder is fetched; takes the engine mutex.
  // Reports its failures to the extension instead of throwing.
  void addFolderRequest(const EnumerationRequest& request);
  void addFolderEnumerationRequest(const EnumerationRequest& request);
  void addUnfetchedRequest(const EnumerationRequest& request);
  void addFolderChangeEnumerationRequest(const ChangeEnumerationRequest& request);
  void addWorkingSetEnumerationRequest(const EnumerationRequest& request);
  void addWorkingSetChangeEnumerationRequest(const ChangeEnumerationRequest& request);

  // --- Fetch reports (sync-application server thread, engine mutex held) ---

  void reportFolderFetched(std::int64_t folderInodeId);
  void reportFolderFetchError(std::int64_t folderInodeId, const FolderFetchError& error);
  void reportFolderEnumerationError(const std::int64_t& folderInodeId, EnumerationError::type code);

  // --- Taking requests (the workers) ---

  std::optional<EnumerationRequest> getNextFolderEnumerationRequest();
  std::optional<ChangeEnumerationRequest> getNextFolderChangeEnumerationRequest();
  std::optional<EnumerationRequest> getNextWorkingSetEnumerationRequest();
  std::optional<ChangeEnumerationRequest> getNextWorkingSetChangeEnumerationRequest();

  // --- Node lookup and decoration ---

  // The node; for an inode the tree does not hold, a metric and FpeOperationException
  // ITEM_DOESNT_EXIST naming the inode. Engine mutex held.
  std::shared_ptr<MacFSNode> getNodeEnumerationHelper(InodeId inodeId);
  // Sets every record's icon overlay and menu from the sync application, one call per record,
  // with the engine mutex released during the calls. `lock` is held on entry and again on
  // return, also when a call fails (the failure then passes on).
  void updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(std::vector<TarnelToFpeNodeMetadata>& records,
                                                            CheckableMutexLock& lock);
  void updateIconOverlaysAndMenuForTarnelToFpeNodeMetadata(TarnelToFpeNodeMetadata& record,
                                                           CheckableMutexLock& lock);
  // Without the engine mutex.
  void updateIconOverlaysAndMenuForTarnelToFpeNodeMetadataImpl(TarnelToFpeNodeMetadata& record,
                                                               bool isMarkedForOffline);

  // --- Used by the change enumerations (engine mutex held) ---

  std::uint64_t getItemSyncAnchorImpl(std::int64_t itemInodeId);
  // Acknowledges the working-set changes up to and including `syncAnchor`: removed from
  // memory and database in one unit of work.
  void cleanOutOldWSChangesUpTo(std::uint64_t syncAnchor);

  // --- The request handlers (one worker each) ---

  void handleFolderRequest(const EnumerationRequest& request);
  void handleWSRequest(const EnumerationRequest& request);
  void handleFolderChangeRequest(const ChangeEnumerationRequest& request);
  void handleWSChangeRequest(const ChangeEnumerationRequest& request);
  // Throws FpeExpiredPageMarkerException; engine mutex held.
  void verifyWSEnumerationRequestInPagingTracker(const EnumerationRequest& request);

 private:
  template <typename Request>
  struct RequestQueue {
    BoostMutex mutex;
    boost::condition_variable cv;
    std::deque<Request> requests KIV_GUARDED_BY(mutex);
  };

  template <typename Request>
  static void append(RequestQueue<Request>& queue, const Request& request);
  template <typename Request>
  static std::optional<Request> takeNext(RequestQueue<Request>& queue);
  template <typename Request, typename Handle>
  void runWorker(RequestQueue<Request>& queue, const char* logName, bool logExit, Handle handle);

  void startWorkers();
  // Removes and returns the request waiting for that folder.
  std::optional<EnumerationRequest> takeUnfetchedRequest(std::int64_t folderInodeId)
      KIV_REQUIRES(unfetchedMutex_);
  TarnelToFpeNodeMetadata recordFor(const MacFSNode& node);

  std::shared_ptr<FpeLocalDataManager> localDataManager_;
  FileTreeManager& fileTreeManager_;
  FpeFleFactory& fleFactory_;
  std::shared_ptr<FpeSender> fpeSender_;
  IpcSender& ipcSender_;
  IsMarkedForOffline& isMarkedForOffline_;
  EnumerationPagingTracker pagingTracker_;  // engine mutex
  FolderFetcher& folderFetcher_;
  FpeDatabase& database_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  DeleteTombstoneManager& deleteTombstoneManager_;
  FpeDataModificationHandler& dataModificationHandler_;
  CheckableMutex& engineMutex_;
  ExitSignal& exitSignal_;

  RequestQueue<EnumerationRequest> folderQueue_;
  RequestQueue<ChangeEnumerationRequest> folderChangeQueue_;
  RequestQueue<EnumerationRequest> workingSetQueue_;
  RequestQueue<ChangeEnumerationRequest> workingSetChangeQueue_;

  BoostMutex unfetchedMutex_;
  std::map<std::int64_t, EnumerationRequest> unfetchedRequests_ KIV_GUARDED_BY(unfetchedMutex_);

  // Started last, stopped first.
  std::vector<std::shared_ptr<ScopedThread>> workers_;

  // Runs a worker loop over a queue and handle of the tests' own.
  friend struct EnumerationHandlerWorkerTestAccess;
};

}  // namespace kiv
