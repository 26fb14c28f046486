// Items the cloud created: the name check shared with moves and recoveries, createItem and
// createItemCommitted, and the additions of folder and file nodes without file-level events.
#include <boost/filesystem/path.hpp>
#include <boost/none.hpp>
#include <optional>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/pathutils.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/fmtthrift.h"

namespace kiv {
namespace {

// A name as a path prints it (quoted, `"` and `&` escaped by `&`); a NUL byte shows as "?" so
// that the record is not cut short.
boost::filesystem::path quotedName(std::string name) {
  for (char& c : name) {
    if (c == '\0') {
      c = '?';
    }
  }
  return boost::filesystem::path(name);
}

// The cache record made for a new file goes again unless the unit of work commits: a rolled-back
// creation must leave nothing under the inode, which stays reserved for the next attempt.
class CacheFileCreateTx : public Transaction {
 public:
  CacheFileCreateTx(CoreCache& cache, FSFilePtr file) : cache_(cache), file_(std::move(file)) {}
  ~CacheFileCreateTx() override {
    if (!file_) {
      return;
    }
    try {
      cache_.deleteCacheFileLocally(*file_);
    } catch (...) {
      KIV_LOG_ERROR << "Could not take back the cache file of inodeId " << file_->getInodeId() << ": "
                    << currentExceptionDiagnosticInformation();
    }
  }
  void commit() noexcept override { file_.reset(); }

 private:
  CoreCache& cache_;
  FSFilePtr file_;
};

}  // namespace

std::uint64_t checkedFileSize(const NodeMetadata& metadata) {
  if (metadata.size < 0) {
    KIV_LOG_INFO << "Negative size from the sync application: " << metadata.size;
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_CONFLICT);
  }
  return static_cast<std::uint64_t>(metadata.size);
}

void checkValidName(const std::string& name, bool isFile) {
  if (isValidNewItemName(name, isFile)) {
    return;
  }
  KIV_LOG_INFO << "Invalid name: " << quotedName(name);
  throw util::ipc::IpcFSException(FSErrorCode::ITEM_NAME_NOT_VALID);
}

void BaseEngineIpcReceiver::createItem(NodeMetadata& _return, const NodeMetadata& nodeMetadata,
                                       std::int64_t parentInodeId) {
  KIV_LOG_DEBUG << fmt::thriftLog(nodeMetadata, false);
  // Before engineReady the engine is still starting: the item would arrive before the drive is
  // set up to show it. The sync application tries again later.
  if (!engineReadyReceived_) {
    KIV_LOG_INFO << "Item created before engineReady, refused: " << fmt::thriftLog(nodeMetadata, false);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY);
  }
  try {
    CheckableMutexLock lock(engineMutex_);
    FSFolderPtr parent = validateForNewItemAndGetParentNode(nodeMetadata, parentInodeId);
    // The cloud's creations come in bursts of thousands (a first listing, a rescan of a new
    // folder). In a folder not listed yet their commits share the syncs of the database's log: a
    // loss of power that takes one back leaves the folder unlisted too, and its next listing
    // brings the item again. In a listed folder nothing would: the creation is on the disk before
    // the sync application hears of it.
    std::optional<BaseDatabase::DeferredSync> deferredSync;
    if (!parent->wasFetched()) {
      deferredSync.emplace(database_);
    }

    AdditionalDataForFsNode additionalData;
    if (nodeMetadata.__isset.kivId) {
      if (std::optional<InodeId> reserved =
              database_.getReservedInodeForKivId(nodeMetadata.kivId, nodeMetadata.type)) {
        if (fileTreeManager_.maybeGetNode(*reserved)) {
          KIV_LOG_WARNING << "Reserved inode already materialized; ignoring reservation. inodeId: "
                          << *reserved << ", kivId: " << nodeMetadata.kivId;
          TransactionsOnThread transactions(database_);
          database_.removeReservedInodeForInode(*reserved);
          transactions.commit();
        } else {
          additionalData.inodeId = *reserved;
        }
      }
    }

    FSNodePtr node = addFSNode(parent, nodeMetadata, additionalData, lock);
    _return = fleFactory_.getCurrentNodeMetadata(*node);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "createItem", false);
  }
}

void BaseEngineIpcReceiver::createItemCommitted(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    // Nothing makes these again after a loss of power, so they wait for the disk; they rarely
    // change a row (a reservation, a mark for offline), and a commit that changes none waits for
    // nothing.
    {
      TransactionsOnThread transactions(database_);
      additionalCreateItemCommittedCleanup(node->getInodeId());
      transactions.commit();
    }
    {
      TransactionsOnThread transactions(database_);
      TransactionsOnThread::add<MarkForOfflineNodeTx>(markForOfflineHandler_).handleCreation(*node);
      transactions.commit();
    }
    // The unit of work ends before the lock is released for the notifier.
    fetchParentIfNotFetchedAndNotify(*node, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "createItemCommitted", false);
  }
}

FSFolderPtr BaseEngineIpcReceiver::validateForNewItemAndGetParentNode(const NodeMetadata& metadata,
                                                                      std::int64_t parentInodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  checkValidName(metadata.name, metadata.type == ItemType::FILE);
  checkValidItemType(metadata.type);
  if (metadata.type != ItemType::FOLDER) {
    checkedFileSize(metadata);
  }

  FSFolderPtr parent;
  try {
    parent = fileTreeManager_.getFolder(InodeId(parentInodeId));
  } catch (const NodeNotFoundException&) {
    KIV_LOG_INFO << "Parent doesn't exist. parentInodeId: " << parentInodeId;
    throw util::ipc::IpcFSException(FSErrorCode::PARENT_DOESNT_EXIST);
  } catch (const NotAFolderException&) {
    KIV_LOG_INFO << "Parent conflict. parentInodeId: " << parentInodeId;
    throw util::ipc::IpcFSException(FSErrorCode::PARENT_CONFLICT);
  }

  if (parent->getChild(metadata.name)) {
    KIV_LOG_INFO << "Item name in use. parentInodeId: " << parentInodeId
                 << " name: " << quotedName(metadata.name);
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NAME_IN_USE);
  }
  return parent;
}

// Packages cross the IPC zipped and live in the tree as files.
FSNodePtr BaseEngineIpcReceiver::addFSNode(const FSFolderPtr& parent, const NodeMetadata& metadata,
                                           const AdditionalDataForFsNode& additionalData,
                                           CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (metadata.type == ItemType::FOLDER) {
    return addFolder(parent, metadata, additionalData, lock);
  }
  return addFile(parent, metadata, additionalData, lock);
}

void BaseEngineIpcReceiver::fetchParentIfNotFetchedAndNotify(MacFSNode& node, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  bool parentFetched = false;
  if (FSFolderPtr parent = node.getParent()) {
    folderFetcher_.startFetchAtLowerPriorityIfNotFetched(parent, true);
    parentFetched = parent->wasFetched();
  }
  const FSNotifierItem item = FSNotifierItem::fromNode(node);
  lock.unlock();
  notifier_->itemAdd(parentFetched, item);
}

FSFolderPtr BaseEngineIpcReceiver::addFolder(const FSFolderPtr& parent, const NodeMetadata& metadata,
                                             const AdditionalDataForFsNode& additionalData,
                                             CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << (parent->getLocalPath() / metadata.name) << ", " << metadata;
  TransactionsOnThread transactions(database_);
  FSFolderPtr folder = TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_)
                           .addFolder(parent, metadata.name, additionalData);
  BaseFileTreeManagerSetFSNodeMetadataTx::setFolderMetadataNoTx(folder, metadata);
  lastUsedTimeHandler_.updateLastUsedTimeSameAsParentFolder(*folder);
  dataModificationHandler_.handleNodeAdded(folder, false, boost::none);
  bookkeepingHelper(*folder, OperationType::CREATE, lock, nullptr, false, false);
  remoteRenameOrMoveTx(*folder);
  transactions.commit();
  return folder;
}

FSFilePtr BaseEngineIpcReceiver::addFile(const FSFolderPtr& parent, const NodeMetadata& metadata,
                                         const AdditionalDataForFsNode& additionalData,
                                         CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << (parent->getLocalPath() / metadata.name) << ", " << metadata;
  TransactionsOnThread transactions(database_);
  FSFilePtr file = TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_)
                       .addFile(parent, metadata.name, additionalData);
  // A record already under the inode is not ours to take back.
  if (!cache_.hasCacheFile(file->getInodeId())) {
    cache_.CoreCache::createCacheFile(*file, 0);
    TransactionsOnThread::add<CacheFileCreateTx>(cache_, file);
  }
  cache_.editCacheFileRemotely(*file, checkedFileSize(metadata), true);
  FpeFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(file, metadata);
  dataModificationHandler_.handleNodeAdded(file, false, boost::none);
  bookkeepingHelper(*file, OperationType::CREATE, lock, nullptr, false, false);
  remoteUpdateTx(file);
  remoteRenameOrMoveTx(*file);
  transactions.commit();
  return file;
}

bool BaseEngineIpcReceiver::removeFromMsyncCollectionImpl(const FSFolderPtr& folder) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const bool wasDetached = folder->wasDetached();
  folder->ensureNotFetchedState();
  handleNodeUpdatedInDBTx(folder);
  return wasDetached;
}

}  // namespace kiv
