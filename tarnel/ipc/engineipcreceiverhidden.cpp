// Hidden state of items: each item's own hidden flag, set one item at a time and read for a list
// of items or for everything below a list of folders.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Writes and reads the hidden flag kept on the nodes of the file tree. A write has two stages:
// under engineMutex_ the flag, the working-set edit and the handler's event share one transaction,
// and the notifier is told once the mutex is free. A failure of the first stage reaches the
// caller, one of the second is only logged. The two readers hold the mutex throughout, gather into
// a local vector and move it into _return at the end, so a failed request leaves the caller's
// vector as it was.
void BaseEngineIpcReceiver::writeHiddenState(std::int64_t itemInodeId, bool newHiddenState) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", newHiddenState: " << (newHiddenState ? 1 : 0);
  std::optional<FSNotifierItem> item;
  try {
    CheckableMutexLock lock(engineMutex_);
    writeHiddenStateImpl(InodeId(itemInodeId), newHiddenState, lock);
    // Taken while the mutex is still held, since the notifier below works from this copy and not
    // from the node.
    item = FSNotifierItem::fromNode(*fileTreeManager_.getNode(InodeId(itemInodeId)));
  } catch (...) {
    // This call must throw: the code below dereferences item without a check, and item is still
    // empty when the write or the look-up failed.
    translateCurrentExceptionToIPCException(__LINE__, "writeHiddenState", false);
  }
  // The flag is stored: a parent folder the system does not enumerate again at once shows the
  // change at its next enumeration, so the caller hears of success.
  try {
    notifier_->itemMetadataChange(*item);
  } catch (const std::exception& e) {
    KIV_LOG_ERROR << "Hidden state of inodeId " << itemInodeId
                  << " stored, but the notification failed: " << e.what();
  } catch (...) {
    KIV_LOG_ERROR << "Hidden state of inodeId " << itemInodeId << " stored, but the notification failed";
  }
}

void BaseEngineIpcReceiver::writeHiddenStateImpl(InodeId inodeId, bool newHiddenState,
                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Looked up before the transaction opens, so a missing item throws with nothing begun.
  const FSNodePtr node = fileTreeManager_.getNode(inodeId);
  TransactionsOnThread transactions(database_);
  // The flag is set through the transaction and not on the node directly, so that it reaches the
  // stored rows as well as the tree and a restart loads it.
  TransactionsOnThread::add<FpeFileTreeManagerSetFSNodeMetadataTx>().setFSHidden(node, newHiddenState);
  // An edit for the working set, so that the extension's working-set enumeration reports it.
  bookkeepingHelper(*node, OperationType::EDIT, lock, nullptr, false, true);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(node, false));
  transactions.commit();
}

void BaseEngineIpcReceiver::getDirectHiddenStates(std::vector<bool>& _return,
                                                  const std::vector<std::int64_t>& itemInodeIds) {
  KIV_LOG_INFO << "inodeIds count: " << itemInodeIds.size();
  try {
    CheckableMutexLock lock(engineMutex_);
    std::vector<bool> states;
    states.reserve(itemInodeIds.size());
    for (const std::int64_t id : itemInodeIds) {
      // The inner try confines a missing item to its own entry, so the rest of the list is still
      // answered.
      try {
        states.push_back(fileTreeManager_.getNode(InodeId(id))->getFSHidden());
      } catch (const NodeNotFoundException&) {
        KIV_LOG_WARNING << "Node not found for inodeId: " << id;
        // The placeholder keeps answers aligned with the request: for a hidden item, a plain one,
        // an unknown id and another hidden item the result is true, false, false, true. The caller
        // cannot tell an unknown id from a visible item.
        states.push_back(false);
      }
    }
    KIV_LOG_INFO << "Hidden states retrieved for " << states.size() << " nodes";
    _return = std::move(states);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getDirectHiddenStates", false);
  }
}

void BaseEngineIpcReceiver::getAllHiddenDescendants(std::vector<std::int64_t>& _return,
                                                    const std::vector<std::int64_t>& folderInodeIds) {
  KIV_LOG_INFO << "folderInodeIds count: " << folderInodeIds.size();
  try {
    CheckableMutexLock lock(engineMutex_);
    std::vector<std::int64_t> hidden;
    for (const std::int64_t id : folderInodeIds) {
      FSFolderPtr folder;
      // One bad id fails the whole request, unlike in getDirectHiddenStates: for a valid folder
      // followed by a file the caller gets NOT_A_FOLDER and nothing of what was found below the
      // first folder.
      try {
        folder = fileTreeManager_.getFolder(InodeId(id));
      } catch (const NodeNotFoundException&) {
        KIV_LOG_WARNING << "Folder with inodeId " << id << " not found";
        throw util::ipc::IpcFSException(FSErrorCode::ITEM_DOESNT_EXIST);
      } catch (const NotAFolderException&) {
        KIV_LOG_WARNING << "Item with inodeId " << id << " is not a folder";
        throw util::ipc::IpcFSException(FSErrorCode::NOT_A_FOLDER);
      }
      // Below a folder never listed there is nothing the system shows.
      if (!folder->wasFetched()) {
        continue;
      }
      // The walk goes level by level and leaves out the requested folder itself. The wasFetched
      // check above covers only that folder; unlisted sub-folders are still entered. Results are
      // not deduplicated: asking for a folder and its own sub-folder reports a hidden file in the
      // sub-folder twice.
      folder->forEachLevelOfChildrenTopDown([&hidden](MacFSNode& node) {
        if (node.getFSHidden()) {
          hidden.push_back(static_cast<std::int64_t>(node.getInodeId().get()));
        }
      });
    }
    KIV_LOG_INFO << "Found " << hidden.size() << " hidden descendants for " << folderInodeIds.size()
                 << " folders";
    _return = std::move(hidden);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getAllHiddenDescendants", false);
  }
}

}  // namespace kiv
