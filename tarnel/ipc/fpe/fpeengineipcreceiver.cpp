// The File Provider receiver's frame: construction, the hooks of the remote changes and the
// item types it creates.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/runtime/taskexecutor.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// The end-to-end test expects a staged copy's parent directory to be exactly this name under the
// extension's temporary directory.
const char* const UPLOAD_STAGING_DIR_NAME = "uploadStaging";

// The base class is constructed before the members, so it gets its copy of `notifier` before
// fpeNotifier_ moves from the parameter; both then share ownership. The members held by reference
// are not owned and must outlive the receiver. executor_ is created last, when the members its
// tasks use already exist.
FpeEngineIpcReceiver::FpeEngineIpcReceiver(
    Downloader& downloader, FileTreeManager& fileTreeManager, FpeCache& cache,
    BackgroundCache& backgroundCache, FpeFleFactory& fleFactory, CheckableMutex& engineMutex,
    std::shared_ptr<MacFpeNotifier> notifier, FolderFetcher& folderFetcher, FpeDatabase& database,
    FpeFleSender& fleSender, FpeDataModificationHandler& dataModificationHandler,
    LastUsedTimeHandler& lastUsedTimeHandler, FpeMarkForOfflineHandler& markForOfflineHandler,
    boost::promise<AppInfo>& appInfoPromise, SystemClock& clock, IsMarkedForOffline& isMarkedForOffline,
    FPEProcessManager& processManager, IpcSender& ipcSender, WorkingSetChangeTracker& workingSetChangeTracker,
    DeleteTombstoneManager& deleteTombstoneManager, std::shared_ptr<FpeSender> fpeSender,
    std::shared_ptr<MacCounterMaintainer> counters,
    FpeShieldDisabledDownloadsTracker& shieldDisabledDownloadsTracker, FpeDomainBase& domain,
    FpeUtils& fpeUtils, ItemTracker& itemTracker, EnumerationHandler& enumerationHandler,
    FpeReuploadedItemsTracker& reuploadedItemsTracker, DBMismatchChecker& dbMismatchChecker,
    FpeLocalDataManager& localDataManager, ExitSignal& exitSignal)
    : BaseEngineIpcReceiver(downloader, fileTreeManager, cache, backgroundCache, fleFactory, engineMutex,
                            notifier, folderFetcher, database, fleSender, dataModificationHandler,
                            lastUsedTimeHandler, markForOfflineHandler, appInfoPromise, clock,
                            isMarkedForOffline, processManager, ipcSender),
      fpeNotifier_(std::move(notifier)),
      workingSetChangeTracker_(workingSetChangeTracker),
      deleteTombstoneManager_(deleteTombstoneManager),
      fpeSender_(std::move(fpeSender)),
      counters_(std::move(counters)),
      shieldDisabledDownloadsTracker_(shieldDisabledDownloadsTracker),
      domain_(domain),
      fpeUtils_(fpeUtils),
      itemTracker_(itemTracker),
      enumerationHandler_(enumerationHandler),
      reuploadedItemsTracker_(reuploadedItemsTracker),
      dbMismatchChecker_(dbMismatchChecker),
      localDataManager_(localDataManager),
      executor_(std::make_unique<TaskExecutor>("FpeEngineIpcReceiver", exitSignal)) {}

// Defined here, where taskexecutor.h is included, because the header just forward-declares
// TaskExecutor and unique_ptr needs the complete type to delete it.
FpeEngineIpcReceiver::~FpeEngineIpcReceiver() {
  // Deferred evictions and recoveries use the members: they end before anything else goes.
  executor_.reset();
}

// Adds the flag change to the transactions of the current thread instead of setting it on the file
// directly, so it belongs to the same unit of work as the remote update itself.
void FpeEngineIpcReceiver::remoteUpdateTx(FSFilePtr& file) {
  TransactionsOnThread::add<SetIsLastContentChangeRemoteTx>(*file, true);
}

// Same pattern as remoteUpdateTx, but with a separate flag: a remote rename or move does not mark
// the content as remotely changed.
void FpeEngineIpcReceiver::remoteRenameOrMoveTx(MacFSNode& node) {
  TransactionsOnThread::add<SetIsLastRenameOrMoveRemoteTx>(node, true);
}

// Adds the tombstone manager and the working-set tracker, which the base class is not given in its
// constructor.
void FpeEngineIpcReceiver::bookkeepingHelper(MacFSNode& node, OperationType::type operation,
                                             CheckableMutexLock& lock, FSFolderPtr oldParent,
                                             bool skipItemVersions, bool metadataOnly) {
  // Three bools end this call, and the middle one is fixed to false here. Swapping them would
  // still compile, so check the order against the handler when changing it.
  dataModificationHandler_.performBookkeepingForWorkingSet(node.getInodeId(), operation, lock, oldParent,
                                                           deleteTombstoneManager_, workingSetChangeTracker_,
                                                           skipItemVersions, false, metadataOnly);
}

// Files, folders and both kinds of package (created as files).
void FpeEngineIpcReceiver::checkValidItemType(ItemType::type type) {
  // The test is a range over the enumerators, both ends included, so it depends on their order: a
  // new type placed between FILE and MAC_PACKAGE would be accepted without a change here.
  if (type < ItemType::FILE || type > ItemType::MAC_PACKAGE) {
    KIV_LOG_INFO << "Item type not implemented: " << type;
    throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
  }
}

// Ends the reservation made through resolveOrReserveInodeForKivId. It runs on the commit report,
// not on creation, and afterwards the lookup by kivId finds no reservation.
void FpeEngineIpcReceiver::additionalCreateItemCommittedCleanup(InodeId inodeId) {
  database_.removeReservedInodeForInode(inodeId);
}

// The system closes no handles of ours: nothing to wait for.
void FpeEngineIpcReceiver::registerForExclusiveFileHandleClose(InodeId) {}

// Deliberately empty like the hook above: it never throws, so open files do not hold up a folder
// operation here.
void FpeEngineIpcReceiver::checkForOpenFilesInFolder(const MacFSNode&) {}

}  // namespace kiv
