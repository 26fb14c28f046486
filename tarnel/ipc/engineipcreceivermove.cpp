// Moves and renames of items for the sync application, and the validation and move steps that
// the recoveries and the File Provider receiver share.
#include <boost/io/quoted.hpp>
#include <boost/none.hpp>
#include <chrono>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cacherenametx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/pathutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

}  // namespace

// Moves or renames one item in a fixed order under engineMutex_: the request is checked, name
// clashes and open files are looked for, and then the tree rename, the cache rename, the
// bookkeeping and the offline mark run inside one transaction. A zero new parent or an empty new
// name means that this part stays as it is, so one entry serves both renames and moves. Refusals
// are thrown as FSErrorCode values before the transaction opens. Metadata taken on either side of
// the rename supplies the answer and the notification.
void BaseEngineIpcReceiver::moveItem(NodeMetadata& _return, std::int64_t itemInodeId,
                                     std::int64_t newParentInodeId, std::int64_t oldParentInodeId,
                                     const std::string& newName, const std::string& oldName) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", old name: " << boost::io::quoted(oldName, '&')
               << ", old parent: " << oldParentInodeId << ", new name: " << boost::io::quoted(newName, '&')
               << ", new parent: " << newParentInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    // Goes on whether or not the system cache became ready: the move does not depend on it.
    cache_.checkCacheReady(lock, std::chrono::seconds(30));
    const FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    if (!isNodeSyncable(*node)) {
      throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
    }
    FSFolderPtr targetParent;
    fs::path targetName;
    checkValidMoveAndGetTargetParentAndName(node, newParentInodeId, oldParentInodeId, newName, oldName,
                                            targetParent, targetName);
    if (getConflictNodeAtTargetPath(node, targetParent, targetName)) {
      KIV_LOG_INFO << "Item Name in use. targetName: " << targetName;
      throw util::ipc::IpcFSException(FSErrorCode::ITEM_NAME_IN_USE);
    }
    checkForOpenFilesInFolder(*node);

    // Declared outside the transaction's scope because the notification needs the old state after
    // the commit.
    NodeMetadata before;
    {
      TransactionsOnThread transactions(database_);
      // The three parts are registered before the first change, so that the single commit() below
      // covers them together.
      auto& markTx = TransactionsOnThread::add<MarkForOfflineNodeTx>(markForOfflineHandler_);
      auto& cacheRenameTx = TransactionsOnThread::add<CacheRenameTx>(cache_);
      auto& treeRenameTx = TransactionsOnThread::add<FileTreeManagerRenameTx>(fileTreeManager_);
      moveHelper(treeRenameTx, cacheRenameTx, node, targetParent, targetName, before, _return, lock);
      dataModificationHandler_.handleNodeRenamedOrMoved(
          BaseDataModificationHandler::SilentModificationEvent(node, true), boost::none, false);
      // The request's values as sent: a rename sent with a zero new parent and a known old one
      // takes its folder's mark too.
      if (oldParentInodeId != newParentInodeId) {
        // Runs after moveHelper, when the node already hangs under its new parent, and before the
        // commit, so the mark belongs to the same transaction.
        markTx.handleCreation(*node);
      }
      transactions.commit();
    }

    // Worked out before the unlock because it reads the node.
    const bool gSuite = pathutils::fileRenameInvolvesGSuiteExtension(oldName, newName, node->isFile());
    if (gSuite) {
      evictGSuiteCache(newName, node);
    }
    // From here on the node is not touched: the eviction gets only the id, and the notifier only
    // the two metadata copies.
    lock.unlock();
    // The system's eviction waits for the extension: not with the engine mutex held.
    if (gSuite) {
      platformSpecificEvictGSuiteFile(InodeId(itemInodeId));
    }
    notifier_->itemMove(FSNotifierItem::fromMetadata(before), FSNotifierItem::fromMetadata(_return));
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "moveItem", false);
  }
}

// Turns the request into a target folder and name, throwing at the first check that fails. The
// caller must hold the engine mutex, and the two output parameters are written only after every
// check has passed.
void BaseEngineIpcReceiver::checkValidMoveAndGetTargetParentAndName(
    const FSNodePtr& node, std::int64_t newParentInodeId, std::int64_t oldParentInodeId,
    const std::string& newName, const std::string& oldName, FSFolderPtr& targetParent, fs::path& targetName) {
  KIV_ASSERT_ENGINE_LOCKED();
  const FSFolderPtr currentParent = node->getParent();
  if (!currentParent) {
    KIV_LOG_INFO << "The root folder is never moved " << fmt::log(*node);
    throw util::ipc::IpcFSException(FSErrorCode::ILLEGAL_PARENT);
  }
  fs::path name = node->getName();
  if (!newName.empty()) {
    checkValidName(newName, node->isFile());
    name = newName;
  }
  const InodeId parentId = newParentInodeId != 0 ? InodeId(newParentInodeId) : currentParent->getInodeId();

  // Comes before the conflict checks so that a repeated request is recognised. Say item 40 went
  // from folder 10 as "a" to folder 20 as "b": sent again, the request finds "b" in 20 and answers
  // SUCCESS_NOOP, although the old name and old parent no longer match.
  if (node->getName().string() == name.string() && currentParent->getInodeId() == parentId) {
    KIV_LOG_INFO << "Node is already at target name & parent " << fmt::log(*node);
    throw util::ipc::IpcFSException(FSErrorCode::SUCCESS_NOOP);
  }
  // The old name is compared only when a new one is given, and the old parent below only when a
  // new parent is given, so a pure rename is not refused for its old parent id.
  if (!newName.empty() && node->getName().string() != oldName) {
    KIV_LOG_INFO << "Conflict in Item Name " << fmt::log(*node);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_CONFLICT);
  }
  // Example: a move from folder 10 to folder 20 is refused when the item meanwhile sits in folder
  // 30.
  if (newParentInodeId != 0 && currentParent->getInodeId() != InodeId(oldParentInodeId)) {
    KIV_LOG_INFO << "Conflict in Parent Folder" << fmt::log(*node);
    throw util::ipc::IpcFSException(FSErrorCode::PARENT_CONFLICT);
  }

  FSFolderPtr parent;
  try {
    // Only a missing parent gets its own error code here; other exceptions, such as the one for an
    // item that is not a folder, pass on to the caller.
    parent = fileTreeManager_.getFolder(parentId);
  } catch (const NodeNotFoundException&) {
    KIV_LOG_INFO << "Parent folder does not exist. parentInodeId: " << parentId;
    throw util::ipc::IpcFSException(FSErrorCode::NEW_PARENT_DOESNT_EXIST);
  }
  // The walk starts at the target itself, so it catches a move into the folder itself as well as
  // into its own subtree. Moving folder 5 into 9, where 9 lies in 7 and 7 in 5, visits 9, 7 and
  // then 5 and is refused; otherwise the tree would get a cycle.
  for (FSFolderPtr folder = parent; folder; folder = folder->getParent()) {
    if (folder->getInodeId() == node->getInodeId()) {
      KIV_LOG_INFO << "Illegal Parent folder move";
      throw util::ipc::IpcFSException(FSErrorCode::ILLEGAL_PARENT);
    }
  }
  // Reached only when the local checks have passed. The isFile() test is also what makes the
  // downcast valid.
  if (node->isFile()) {
    cache_.verifyMoveItemRemotely(static_cast<const MacFSFile&>(*node));
  }
  targetParent = std::move(parent);
  targetName = std::move(name);
}

std::optional<FSNodePtr> BaseEngineIpcReceiver::getConflictNodeAtTargetPath(const FSNodePtr& node,
                                                                            const FSFolderPtr& targetParent,
                                                                            const fs::path& targetName) {
  for (const FSNodePtr& child : targetParent->getChildrenNodes()) {
    // The node's own id is skipped so that a change of case alone goes through: "Report.txt" may
    // become "report.txt", while another child named "REPORT.txt" counts as a clash.
    if (child->getInodeId() != node->getInodeId() &&
        pathutils::equalsIgnoreCase(child->getName(), targetName)) {
      return child;
    }
  }
  return std::nullopt;
}

void BaseEngineIpcReceiver::moveHelper(FileTreeManagerRenameTx& treeRenameTx, CacheRenameTx& cacheRenameTx,
                                       const FSNodePtr& node, const FSFolderPtr& targetParent,
                                       const fs::path& targetName, NodeMetadata& before, NodeMetadata& after,
                                       CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Must be read before executeMove, after which getParent() gives the target; the bookkeeping
  // needs the folder the node came from.
  const FSFolderPtr oldParent = node->getParent();
  executeMove(treeRenameTx, cacheRenameTx, node, targetParent, targetName, before, after);
  bookkeepingHelper(*node, OperationType::MOVE, lock, oldParent, false, false);
  remoteRenameOrMoveTx(*node);
}

void BaseEngineIpcReceiver::executeMove(FileTreeManagerRenameTx& treeRenameTx, CacheRenameTx& cacheRenameTx,
                                        const FSNodePtr& node, const FSFolderPtr& targetParent,
                                        const fs::path& targetName, NodeMetadata& before,
                                        NodeMetadata& after) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The old path and the "before" metadata have to be taken ahead of the tree rename, since both
  // are read from the node that it changes.
  const fs::path oldPath = node->getLocalPath();
  before = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
  treeRenameTx.rename(node, targetParent, targetName);
  after = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
  if (node->isFile()) {
    // Follows the tree rename because the cache gets the node in its new place together with the
    // path it had before. Folders skip this step.
    cacheRenameTx.rename(static_cast<const MacFSFile&>(*node), oldPath);
  }
}

void BaseEngineIpcReceiver::evictGSuiteCache(const fs::path&, const FSNodePtr& node) {
  // A folder makes the cast null and nothing is cleared; the node alone decides, not the name
  // passed in.
  if (const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(node)) {
    cache_.clearCacheFile(*file);
  }
}

}  // namespace kiv
