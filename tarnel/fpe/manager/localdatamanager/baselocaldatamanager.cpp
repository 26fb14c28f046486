/*
 * Turns folder opens, creations, renames and deletions into ordered calls on the file tree, the
 * caches, the event sender and the handlers, under one engine-wide mutex. The creating and
 * renaming methods open a TransactionsOnThread scope, add the transactions they need, change the
 * tree, run the virtual hooks of the front end, hand the result to the data modification handler
 * and commit last. An exception on the way leaves the scope uncommitted and so undoes the work.
 * Deletion follows the same pattern in a scope the caller has opened and must commit. Opening a
 * folder may release the mutex while it waits, so state read before the wait has to be read again.
 */
#include "tarnel/fpe/manager/localdatamanager/baselocaldatamanager.h"

#include <utility>
#include <vector>

#include "nodemetadata_types.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/cache/backgroundcachedeletetx.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachedeletetx.h"
#include "tarnel/fpe/cache/cacherenametx.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerdeletetx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/basefolderpruner.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

// Stores references and does nothing else: no lock is taken and no fetch or pruning begins until
// fileSystemMounted is called.
BaseLocalDataManager::BaseLocalDataManager(IpcSender& ipcSender, FpeCache& cache,
                                           FileTreeManager& fileTreeManager, FpeFleFactory& fleFactory,
                                           FpeFleSender& fleSender, CheckableMutex& mutex,
                                           FolderFetcher& folderFetcher,
                                           FpeDataModificationHandler& dataModificationHandler,
                                           FpeDatabase& database, SystemClock& clock, ExitSignal& exitSignal,
                                           LastUsedTimeHandler& lastUsedTimeHandler,
                                           FpeMarkForOfflineHandler& markForOfflineHandler,
                                           BaseFolderPruner& folderPruner, BackgroundCache& backgroundCache)
    : ipcSender_(ipcSender),
      fileTreeManager_(fileTreeManager),
      cache_(cache),
      backgroundCache_(backgroundCache),
      database_(database),
      fleFactory_(fleFactory),
      fleSender_(fleSender),
      dataModificationHandler_(dataModificationHandler),
      lastUsedTimeHandler_(lastUsedTimeHandler),
      markForOfflineHandler_(markForOfflineHandler),
      folderPruner_(folderPruner),
      mutex_(mutex),
      folderFetcher_(folderFetcher),
      clock_(clock),
      exitSignal_(exitSignal) {}

BaseLocalDataManager::~BaseLocalDataManager() = default;

// Builds a plain copy of the node's attributes. The mutex must be held throughout, so that size,
// link count and times belong to the same state of the tree; the returned copy does not follow
// later changes.
MacNodeInfo BaseLocalDataManager::getNodeInfo(std::shared_ptr<const MacFSNode> node) const {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  MacNodeInfo info;
  info.inodeId = node->getInodeId().get();
  info.isFile = node->isFile();
  info.isFolder = node->isFolder();
  const auto* file = dynamic_cast<const MacFSFile*>(node.get());
  // The size of a file comes from the cache, not from the node. Anything that is not a MacFSFile
  // reports a fixed 4096, however many children it has.
  info.size = file != nullptr ? cache_.getSize(*file) : 4096;
  info.numLinks = node->getNumLinks();
  info.createdAt = node->getCreatedAtTimestamp().time_since_epoch().count();
  info.modifiedAt = node->getModifiedAtTimestamp().time_since_epoch().count();
  info.accessedAt = node->getAccessedAtTimestamp().time_since_epoch().count();
  return info;
}

// Reads the fetch state of the parent, not of the node. The callers run it after their commit, so
// a creation or move that was rolled back is not counted.
void BaseLocalDataManager::sendInvisibleItemMetricIfNeeded(const FSNodePtr& node,
                                                           const std::string& operation) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSFolderConstPtr parent = std::as_const(*node).getParent();
  // The root has no parent, so there is no listing it could be absent from.
  if (!parent) {
    return;
  }
  // Only these two states count. An item created in a folder that is Pruned sends a metric with
  // the count 1 and the operation as its source; in a fetched folder it sends nothing.
  const FolderFetchState state = parent->getFetchState();
  if (state != FolderFetchState::NotFetched && state != FolderFetchState::Pruned) {
    return;
  }
  ipcSender_.sendMetricForInode(node->getInodeId(), node->getItemType(),
                                MetricData("baselocaldatamanager", metrics::InvisibleItem, MetricType::COUNT,
                                           1, {}, {{MetricField::SOURCE, operation}}));
}

// Optional hook, empty here. addFile calls it after onCreated and before handleFileAdded, with the
// scope still open, so an override that throws undoes the creation.
void BaseLocalDataManager::updatePlatformSpecificFileMetadata(const FSFilePtr& /*file*/) {}

void BaseLocalDataManager::updatePlatformSpecificFolderMetadata(const FSFolderPtr& /*folder*/) {}

// Optional hook, empty here. renameImpl calls it once the tree holds the new name and before the
// modification event goes out; an override therefore sees the node at its new place and can still
// make the rename roll back by throwing.
void BaseLocalDataManager::handleItemRenamed(const FSNodePtr& /*node*/,
                                             const AdditionalFSRenameData& /*data*/) {}

void BaseLocalDataManager::platformSpecificTransactionsForRename(const FSNodePtr& /*node*/,
                                                                 const AdditionalFSRenameData& /*data*/) {}

// Compares inode ids rather than paths. With source inode 12, a missing target gives false, a
// target with inode 12 gives false, and a target with inode 15 gives true. The null check must
// come first, because the target may be empty.
bool BaseLocalDataManager::shouldOverwriteNode(const FSNodePtr& target, const FSNodePtr& source) {
  return target && target->getInodeId() != source->getInodeId();
}

// Call it without holding the mutex, since tryOpenDirectory locks it.
void BaseLocalDataManager::fileSystemMounted(const TarnelInfo& info) {
  KIV_LOG_INFO << "Filesystem is mounted.";
  ipcSender_.tarnelReady(info);
  // A wait of 0 ms keeps mounting from being held up by the root's listing.
  tryOpenDirectory("/", FolderFetcher::getTarnelFolderFetchAdditionalData(), std::chrono::milliseconds(0));
  folderPruner_.startFolderPruning();
}

void BaseLocalDataManager::tryOpenDirectory(const boost::filesystem::path& path,
                                            const FolderFetchAdditionalDataPtr& data,
                                            const std::chrono::milliseconds& maxWait) {
  CheckableMutexLock lock(mutex_);
  const FSFolderPtr folder = fileTreeManager_.getFolder(path);
  tryOpenDirectoryImpl(folder, data, maxWait, lock);
}

// The lock is passed by reference because the fetcher may release it during the wait. A caller
// must not rely on tree state it read before this call.
FolderFetchOutcome BaseLocalDataManager::tryOpenDirectoryImpl(const FSFolderPtr& folder,
                                                              const FolderFetchAdditionalDataPtr& data,
                                                              const std::chrono::milliseconds& maxWait,
                                                              CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Stamped before the filter check, so opening a filtered folder still counts as a use of it and
  // its ancestors.
  lastUsedTimeHandler_.updateLastUsedTime(*folder);
  if (isInFilteredFolder(folder->getLocalPath())) {
    return FolderFetchOutcome::Filtered;
  }
  // The id is kept because it still identifies the folder if it is renamed while the lock is
  // released; a path would not.
  const InodeId inodeId = folder->getInodeId();
  const FolderFetchOutcome outcome = folderFetcher_.tryFetchWithMaxWait(folder, lock, maxWait, data);
  // The wait may have released the lock: the folder is looked up again.
  logMetricAndUpdateFolderStateIfNeeded(fileTreeManager_.getFolder(inodeId));
  return outcome;
}

// Does nothing for a folder that was not prefetched, which makes it fit to call after each open.
// For a prefetched one the metric reports a duration of 0 ms, as the listing was there before the
// open.
void BaseLocalDataManager::logMetricAndUpdateFolderStateIfNeeded(const FSFolderPtr& folder) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  if (!folder->wasPreFetched()) {
    return;
  }
  metrics::sendFolderFetchMetrics(ipcSender_, std::chrono::milliseconds(0),
                                  metrics::FolderFetchResult::PreFetched, folder->isRootFolder());
  // The new state and its update event share one scope: if the handler throws, the commit is not
  // reached.
  TransactionsOnThread scope(database_);
  folder->convertToFetchStateFromPrefetched();
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(folder, false));
  scope.commit();
}

FSFilePtr BaseLocalDataManager::addFile(const boost::filesystem::path& path,
                                        const AdditionalFSCreateData& createData,
                                        const AdditionalDataForFsNode& nodeData,
                                        const std::function<void(const MacFSFile&)>& onCreated) {
  // For "/A/B/f.txt" this looks up the folder "/A/B" and passes on the name "f.txt". The lookup
  // happens before the other overload checks the mutex, so the caller must already hold it here.
  return addFile(fileTreeManager_.getFolder(path.parent_path()), path.filename(), createData, nodeData,
                 onCreated);
}

FSFilePtr BaseLocalDataManager::addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                        const AdditionalFSCreateData& createData,
                                        const AdditionalDataForFsNode& nodeData,
                                        const std::function<void(const MacFSFile&)>& onCreated) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread scope(database_);
  // The transactions are added before the tree changes, so that the later steps are covered by the
  // same commit or rollback.
  auto& markForOfflineTx = TransactionsOnThread::add<MarkForOfflineFileTx>(markForOfflineHandler_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  auto& addTx = TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_);
  const FSFilePtr file = addTx.addFile(parent, name, nodeData);
  // The times are set before onCreated runs, so the callback sees a file that already has them.
  const FSTimePoint createdAt = setTimestampsForCreate(file, createData);
  // An empty callback throws std::bad_function_call: the creation rolls back.
  onCreated(*file);
  // A file has no last-used time of its own, so the parent is stamped, with the creation time
  // instead of the current one. Stamps never move back: a parent at 1000 stays at 1000 when the
  // file's creation time is 400.
  lastUsedTimeHandler_.updateLastUsedTime(*parent, createdAt);
  updatePlatformSpecificFileMetadata(file);
  handleFileAdded(file, createData);
  markForOfflineTx.handleCreation(*file);
  scope.commit();
  sendInvisibleItemMetricIfNeeded(file, "Create");
  return file;
}

FSFolderPtr BaseLocalDataManager::addFolder(const boost::filesystem::path& path,
                                            const AdditionalFSCreateData& createData,
                                            const AdditionalDataForFsNode& nodeData,
                                            const std::function<void(const MacFSFolder&)>& onCreated) {
  // Splits the path in the same way as the path overload of addFile, and likewise needs the mutex
  // held before the lookup.
  return addFolder(fileTreeManager_.getFolder(path.parent_path()), path.filename(), createData, nodeData,
                   onCreated);
}

FSFolderPtr BaseLocalDataManager::addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                                            const AdditionalFSCreateData& createData,
                                            const AdditionalDataForFsNode& nodeData,
                                            const std::function<void(const MacFSFolder&)>& onCreated) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread scope(database_);
  auto& markForOfflineTx = TransactionsOnThread::add<MarkForOfflineFolderTx>(markForOfflineHandler_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  auto& addTx = TransactionsOnThread::add<FileTreeManagerAddTx>(fileTreeManager_);
  const FSFolderPtr folder = addTx.addFolder(parent, name, nodeData);
  const FSTimePoint createdAt = setTimestampsForCreate(folder, createData);
  // A folder made here starts out as fetched. Left as NotFetched, it would have the items later
  // created in it counted as invisible.
  folder->setFetched(createdAt);
  if (onCreated) {
    onCreated(*folder);
  }
  // Stamps the new folder itself, and through it the ancestors, unlike addFile, which has to start
  // at the parent.
  lastUsedTimeHandler_.updateLastUsedTime(*folder, createdAt);
  updatePlatformSpecificFolderMetadata(folder);
  handleFolderAdded(folder, createData);
  markForOfflineTx.handleCreationOrUpdate(*folder);
  scope.commit();
  sendInvisibleItemMetricIfNeeded(folder, "Create");
  return folder;
}

// Meant to run before renameImpl, which does not repeat this check. As the download may release
// the lock, the caller must keep the node alive and treat earlier lookups as out of date
// afterwards.
void BaseLocalDataManager::downloadFileIfNeededForRename(MacFSNode& node,
                                                         const boost::filesystem::path& oldPath,
                                                         const boost::filesystem::path& newPath,
                                                         CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Pending writes are recorded first, so that the check below works on the current state of the
  // file.
  dataModificationHandler_.commitWrittenFileChangesToDatabase();
  if (!fleSender_.involvesNonCachedFileBecomingIgnorable(node, oldPath, newPath)) {
    return;
  }
  if (auto* file = dynamic_cast<MacFSFile*>(&node)) {
    cache_.downloadData(*file, lock);
    return;
  }
  KIV_THROW(InvalidMoveMakesUncachedFileIgnorableException() << exceptionPathObject(oldPath));
}

// Works in three stages: it reads the old state while the node is still at oldPath, changes the
// tree and caches inside the scope, then announces the result. Reordering these would put new
// values into the old metadata.
void BaseLocalDataManager::renameImpl(const boost::filesystem::path& oldPath,
                                      const boost::filesystem::path& newPath,
                                      const AdditionalFSRenameData& renameData) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // Checked before the target is looked up: "x/.." would find another item than the one named.
  requireValidNodeName(newPath.filename());
  // Done before the old metadata is read and before the scope opens, so writes made earlier are
  // not mixed into the rename's own changes.
  dataModificationHandler_.commitWrittenFileChangesToDatabase();
  const FSNodePtr node = fileTreeManager_.getNode(oldPath);
  // Holds the node and its old parent. When /A/f.txt moves to /B/f.txt, the list is f.txt and A;
  // stamping it after the move reaches B through f.txt, A directly, and the root through both.
  std::vector<FSNodePtr> affectedNodes{node};
  if (FSFolderPtr parent = node->getParent()) {
    affectedNodes.push_back(std::move(parent));
  }
  const NodeMetadata oldMetadata = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
  const FSNodePtr target = fileTreeManager_.maybeGetNode(newPath);

  TransactionsOnThread scope(database_);
  const bool overwrite = shouldOverwriteNode(target, node);
  auto& markForOfflineTx = TransactionsOnThread::add<MarkForOfflineNodeTx>(markForOfflineHandler_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  auto& cacheDeleteTx = TransactionsOnThread::add<CacheDeleteTx>(cache_);
  auto& backgroundCacheDeleteTx = TransactionsOnThread::add<BackgroundCacheDeleteTx>(backgroundCache_);
  auto& cacheRenameTx = TransactionsOnThread::add<CacheRenameTx>(cache_);
  auto& renameTx = TransactionsOnThread::add<FileTreeManagerRenameTx>(fileTreeManager_);

  bool sameParent = false;
  bool backgroundRemoved = false;
  // Declared outside the overwrite branch because the event built further down takes its address,
  // so it has to live until the handler has returned.
  NodeMetadata targetMetadata;
  if (overwrite) {
    // The check comes before the tree is changed. A target that is a file gives a null cast and
    // passes on to the overwrite.
    const auto* targetFolder = dynamic_cast<const MacFSFolder*>(target.get());
    if (targetFolder != nullptr && !targetFolder->isEmpty()) {
      KIV_THROW(DirectoryNotEmptyException()
                << exceptionPathObject(newPath) << exceptionInodeIdObject(target->getInodeId().get()));
    }
    // Taken before the overwrite removes the target from the tree, as the event about the replaced
    // item needs its last state.
    targetMetadata = fleFactory_.getNodeMetadataAtLastConsistentState(*target);
    sameParent = renameTx.overwrite(node, target);
    if (const FSFilePtr targetFile = std::dynamic_pointer_cast<MacFSFile>(target)) {
      // The two caches are handled apart: the main one is asked first whether it holds the file,
      // while the background cache is called regardless and reports whether it removed something.
      if (cache_.hasCacheFile(targetFile->getInodeId())) {
        cacheDeleteTx.deleteCacheFileLocally(*targetFile);
      }
      backgroundRemoved = backgroundCacheDeleteTx.deleteCacheFile(targetFile);
    }
  } else {
    sameParent = renameTx.rename(node, newPath);
  }
  // Runs after the tree rename, when the node no longer knows its former path; that is why oldPath
  // is passed along. Folders skip this step.
  if (const auto* file = dynamic_cast<const MacFSFile*>(node.get())) {
    cacheRenameTx.rename(*file, oldPath);
  }
  // Evaluated after the rename, so it judges the item by its new name and place.
  const bool syncable = isNodeSyncable(*node);
  boost::optional<BaseDataModificationHandler::ModificationEvent> overwritten;
  if (overwrite) {
    overwritten.emplace(target, &targetMetadata, true, renameData.processName);
  }
  // Must follow the tree change: before it, the node would lead to its old ancestors and the new
  // parent would get no stamp.
  lastUsedTimeHandler_.updateLastUsedTime(affectedNodes);
  handleItemRenamed(node, renameData);
  platformSpecificTransactionsForRename(node, renameData);
  dataModificationHandler_.handleNodeRenamedOrMoved(BaseDataModificationHandler::FleSendingModificationEvent(
                                                        node, &oldMetadata, renameData.processName, syncable),
                                                    overwritten, backgroundRemoved);
  // Moving /A/f.txt to /B/f.txt treats it as newly created for the offline marks, since it now
  // lies under another parent. Renaming it to /A/g.txt skips this.
  if (!sameParent) {
    markForOfflineTx.handleCreation(*node);
  }
  scope.commit();
  if (syncable) {
    sendInvisibleItemMetricIfNeeded(node, "Move");
  }
}

// The caller must have a TransactionsOnThread scope open on this thread and commit it afterwards;
// without that commit the deletion does not take effect.
void BaseLocalDataManager::deleteNodeImpl(const FSNodePtr& node,
                                          const boost::optional<std::string>& processName) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSFolderPtr parent = node->getParent();
  const NodeMetadata oldMetadata = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
  // Done while the node is still in the tree, because the stamp climbs from it to its ancestors. A
  // deleted folder that is still waiting to be flushed is skipped by the flush.
  lastUsedTimeHandler_.updateLastUsedTime(*node);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  auto& cacheDeleteTx = TransactionsOnThread::add<CacheDeleteTx>(cache_);
  auto& backgroundCacheDeleteTx = TransactionsOnThread::add<BackgroundCacheDeleteTx>(backgroundCache_);
  auto& deleteTx = TransactionsOnThread::add<FileTreeManagerDeleteTx>(fileTreeManager_);
  bool cacheDeleted = false;
  bool backgroundDeleted = false;
  if (const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(node)) {
    // A file without a record has no cache row either.
    if (cache_.hasCacheFile(file->getInodeId())) {
      // False means that open handles keep the cache file in place. The deletion goes on all the
      // same, and the handler is told through cacheDeleted.
      cacheDeleted = cacheDeleteTx.deleteCacheFileLocally(*file);
      if (!cacheDeleted) {
        KIV_LOG_INFO << "Cache file for file with  " << fmt::log(*file)
                     << " is not deleted because of open file handles";
      }
    }
    backgroundDeleted = backgroundCacheDeleteTx.deleteCacheFile(file);
  }
  // Announced before the tree removal below, so the handler still finds the node in place. The
  // parent was fetched at the start and is passed separately.
  dataModificationHandler_.handleNodeDeleted(
      BaseDataModificationHandler::FleSendingModificationEvent(node, &oldMetadata, processName, false),
      parent, cacheDeleted, backgroundDeleted, true);
  deleteTx.deleteNode(node);
}

}  // namespace kiv
