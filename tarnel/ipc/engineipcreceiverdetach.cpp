// Detaching and pruning folders on request of the sync application.
#include <ctime>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

// A time in whole seconds since 1970 as local time, "%Y-%m-%d %H:%M:%S".
std::string localTimeText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32] = {};
  if (localtime_r(&time, &local) == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

// Marks the folder detached at once. Unless the unit of work commits, the folder gets back the
// fetch state it had, through its own setters; the pending request, the fetch time and the fetch
// error they touch are put back as they were too.
class SetDetachedTx : public Transaction {
 public:
  explicit SetDetachedTx(BaseFSFolder& folder)
      : folder_(folder),
        state_(folder.getFetchState()),
        fetching_(folder.getFetchingState()),
        fetchedAt_(folder.getFetchedAtTimestamp()),
        error_(folder.getFolderFetchError()) {
    folder_.setDetached();
  }
  ~SetDetachedTx() override {
    if (committed_) {
      return;
    }
    switch (state_) {
      case FolderFetchState::NotFetched:
        folder_.ensureNotFetchedState();
        break;
      case FolderFetchState::Fetched:
      case FolderFetchState::Prefetched:
        folder_.setFetchingState(state_ == FolderFetchState::Prefetched ? FetchingState::PrefetchRequested
                                                                        : FetchingState::NoRequest);
        folder_.setFetched(fetchedAt_);
        break;
      case FolderFetchState::Detached:
        break;
      case FolderFetchState::Pruned:
        folder_.setPruned();
        break;
    }
    // A fetch error ends a pending request and a new request clears the error: the error first.
    folder_.setFolderFetchError(error_);
    folder_.setFetchingState(fetching_);
  }
  void commit() noexcept override { committed_ = true; }

 private:
  BaseFSFolder& folder_;
  FolderFetchState state_;
  FetchingState fetching_;
  FSTimePoint fetchedAt_;
  TarnelFolderFetchError error_;
  bool committed_ = false;
};

// Throws unless `node` is still a child of the folder the pruner named and that folder has not
// been used since the pruner read its last-used time. The parent test comes first.
void nodeChecksBeforePrune(std::int64_t pruneMarker, std::int64_t parentInodeId, const MacFSNode& node) {
  const FSFolderConstPtr parent = node.getParent();
  if (!parent || parent->getInodeId().toIpc() != parentInodeId) {
    KIV_LOG_INFO << "Prune item parent is not same anymore. parentInodeId: "
                 << (parent ? std::to_string(parent->getInodeId().toIpc()) : std::string());
    throw util::ipc::IpcFSException(FSErrorCode::PRUNE_PARENT_NOT_VALID);
  }
  const std::int64_t lastUsed = parent->getLastUsedTime().time_since_epoch().count();
  if (lastUsed != pruneMarker) {
    KIV_LOG_INFO << "Prune item has been used since pruneFolder call. New last used time: "
                 << localTimeText(lastUsed);
    throw util::ipc::IpcFSException(FSErrorCode::PRUNE_MARKER_NOT_VALID);
  }
}

}  // namespace

void BaseEngineIpcReceiver::detachFolderOnDisk(MacFSFolder&, CheckableMutexLock&) {}

// A file's inode is refused with NOT_A_FOLDER, which the translation logs: the call is one-way.
void BaseEngineIpcReceiver::detachFolder(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "detaching folder with inodeid: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFolderPtr folder = fileTreeManager_.getFolder(InodeId(itemInodeId));
    detachFolderOnDisk(*folder, lock);
    TransactionsOnThread transactions(database_);
    TransactionsOnThread::add<SetDetachedTx>(*folder);
    dataModificationHandler_.handleNodeUpdated(
        BaseDataModificationHandler::SilentModificationEvent(folder, false));
    transactions.commit();
  } catch (const NodeNotFoundException&) {
    KIV_LOG_INFO << "folder with inode id " << itemInodeId << " was removed, no detach necessary";
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "detachFolder", false);
  }
}

void BaseEngineIpcReceiver::pruneItem(PruneResult& _return, std::int64_t itemInodeId,
                                      std::int64_t pruneMarker, std::int64_t parentInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId << ", pruneMarker: " << localTimeText(pruneMarker)
               << ", parentInodeId: " << parentInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    _return.__set_wasHiddenItem(node->getFSHidden());
    if (_return.wasHiddenItem) {
      KIV_LOG_INFO << "itemInodeId: " << itemInodeId << " was marked hidden and will be pruned";
    }
    nodeChecksBeforePrune(pruneMarker, parentInodeId, *node);
    deleteItemImpl(node, true, std::nullopt, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "pruneItem", false);
  }
}

}  // namespace kiv
