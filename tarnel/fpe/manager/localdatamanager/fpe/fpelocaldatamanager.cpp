/*
 * Creates files and folders in the local tree on behalf of the extension and tells it when each
 * creation is complete. A request's metadata becomes create data, the final name is settled (a
 * conflict name if a remote change holds the wanted one), and the base class adds the node,
 * calling back into the hooks here for timestamps, flags and tracker rows. Completion is then
 * reported at once or left until the item's queued events are processed. The engine mutex guards
 * this state and is released around calls that wait on other processes; pending checksum requests
 * have a mutex of their own.
 */
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"

#include <utility>

#include "fpe_tarnel_types.h"
#include "nodemetadata_types.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/conflictcopyutil.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

constexpr char kRemoteWinsFolderMergingPreference[] = "fpeRemoteWinsFolderMergingEnabled";
// A tombstone is ignored once it is older than this.
constexpr std::chrono::nanoseconds kMfoTombstoneLifetime = std::chrono::seconds(5);

// Releases the caller's lock for its lifetime and takes it back, also when an exception leaves.
class ScopedUnlock {
 public:
  // The caller must hold the lock. Anything read under it earlier may be out of date once the
  // scope ends, so code inside should work on copies taken beforehand.
  explicit ScopedUnlock(CheckableMutexLock& lock) : lock_(lock) { lock_.unlock(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;
  ~ScopedUnlock() {
    // Code inside the scope may already have taken the lock back, and locking it a second time
    // would be an error.
    if (!lock_.owns_lock()) {
      lock_.lock();
    }
  }

 private:
  CheckableMutexLock& lock_;
};

// Carries the metadata of the item that holds the name, so the receiver learns which item is in
// the way and not just that one is.
FpeOperationException nameInUseException(const TarnelToFpeNodeMetadata& existing) {
  FpeOperationException exception;
  exception.__set_errorCode(FSErrorCode::ITEM_NAME_IN_USE);
  exception.__set_item(existing);
  return exception;
}

std::chrono::sys_seconds toSysSeconds(std::int64_t seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

FpeLocalDataManager::FpeLocalDataManager(
    IpcSender& ipcSender, FpeCache& cache, FileTreeManager& fileTreeManager, FpeFleFactory& fleFactory,
    FpeFleSender& fleSender, CheckableMutex& engineMutex, FolderFetcher& folderFetcher,
    FpeDataModificationHandler& dataModificationHandler, FpeDatabase& database, SystemClock& clock,
    ExitSignal& exitSignal, LastUsedTimeHandler& lastUsedTimeHandler,
    FpeMarkForOfflineHandler& markForOfflineHandler, BaseFolderPruner& folderPruner,
    BackgroundCache& backgroundCache, std::shared_ptr<FpeSender> fpeSender,
    WorkingSetChangeTracker& workingSetChangeTracker, DeleteTombstoneManager& deleteTombstoneManager,
    std::shared_ptr<MacCounterMaintainer> counterMaintainer, IsMarkedForOffline& isMarkedForOffline,
    FpeReuploadedItemsTracker& reuploadedItemsTracker, ReimportTracker& reimportTracker)
    : BaseLocalDataManager(ipcSender, cache, fileTreeManager, fleFactory, fleSender, engineMutex,
                           folderFetcher, dataModificationHandler, database, clock, exitSignal,
                           lastUsedTimeHandler, markForOfflineHandler, folderPruner, backgroundCache),
      utils_(fileTreeManager, fleSender, database, dataModificationHandler, lastUsedTimeHandler),
      fpeSender_(std::move(fpeSender)),
      workingSetChangeTracker_(workingSetChangeTracker),
      deleteTombstoneManager_(deleteTombstoneManager),
      counterMaintainer_(std::move(counterMaintainer)),
      isMarkedForOffline_(isMarkedForOffline),
      reuploadedItemsTracker_(reuploadedItemsTracker),
      reimportTracker_(reimportTracker),
      iconAndMenuUpdater_("Download icon and CM updater", exitSignal) {
  // Both callbacks capture this, so they are valid only while this object lives; the destructor
  // replaces them with empty ones.
  cache_.setDownloadDataCallbacks(
      [this](InodeId inodeId, TarnelDownloadError error, CheckableMutexLock& lock) {
        downloadDataCallback(inodeId, error, lock);
      },
      [this](InodeId inodeId, std::uint64_t cachedBytes, std::uint64_t fileSize) {
        // Progress arrives without a lock, unlike the completion callback above, so this touches
        // nothing but the sender. The casts are needed because the sender takes signed counts.
        fpeSender_->reportFetchItemContentsProgress(inodeId.toIpc(), static_cast<std::int64_t>(cachedBytes),
                                                    static_cast<std::int64_t>(fileSize));
      });
  CheckableMutexLock lock(mutex_);
  // A preference that was never stored counts as off.
  remoteWinsFolderMergingEnabled_ = database_.getPreference(kRemoteWinsFolderMergingPreference, false);
  KIV_LOG_INFO << "Initial state of the remoteWinsFolderMergingEnabled FF: "
               << (remoteWinsFolderMergingEnabled_ ? 1 : 0);
}

FpeLocalDataManager::~FpeLocalDataManager() {
  // The cache outlives this object: nothing may call back into it afterwards.
  cache_.setDownloadDataCallbacks({}, {});
}

// Optional fields that the request leaves out stay unset in the result, so that the creation hooks
// can tell a missing value from a given one.
AdditionalFSCreateData FpeLocalDataManager::makeCreateData(const FpeNodeMetadata& metadata) {
  AdditionalFSCreateData data;
  if (metadata.__isset.systemId) {
    data.fpeId = metadata.systemId;
  }
  if (metadata.__isset.name) {
    data.name = metadata.name;
  }
  if (metadata.__isset.parentId) {
    data.parentInodeId = InodeId(metadata.parentId);
  }
  // An unset type counts as neither folder nor package. A request with isSymlink set and no type
  // is therefore still a symlink, while the same flag on a FOLDER is dropped.
  const bool isFolder = metadata.__isset.type && metadata.type == ItemType::FOLDER;
  data.isPackage = metadata.__isset.type && metadata.type == ItemType::MAC_PACKAGE;
  data.createdAt = toSysSeconds(metadata.createdAtTimestamp);
  data.modifiedAt = toSysSeconds(metadata.modifiedAtTimestamp);
  data.isSymlink = !isFolder && metadata.__isset.isSymlink && metadata.isSymlink;
  return data;
}

// --- Creation hooks ---

FSTimePoint FpeLocalDataManager::setTimestampsForCreate(const FSNodePtr& node,
                                                        const AdditionalFSCreateData& data) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  node->setCreatedAtTimestamp(data.createdAt);
  node->setModifiedAtTimestamp(data.modifiedAt);
  // The request's creation time also serves as the first access time.
  node->setAccessedAtTimestamp(data.createdAt);
  if (auto* file = dynamic_cast<MacFSFile*>(node.get())) {
    // What the file-level events report of a file's modification time.
    file->setModifiedAtTimestampAtFlush(data.modifiedAt);
  }
  // The result is the engine clock's present time, not one of the item's timestamps: an item whose
  // createdAt lies years back still yields now.
  return FSTimePoint(std::chrono::seconds(clock_.now()));
}

// Runs inside the unit of work open on this thread. The flags are set through transaction objects
// added to that unit, so they are undone with it if the creation fails later on.
void FpeLocalDataManager::handleFileAdded(const FSFilePtr& file, const AdditionalFSCreateData& data) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread::add<SetIsPackageNodeTx>(*file, data.isPackage);
  TransactionsOnThread::add<SetIsSymlinkNodeTx>(*file, data.isSymlink);
  // Both flags start as false because the item was made on this machine. A later creation under
  // the same name reads them in addFileWithContentsImpl and is then refused instead of becoming a
  // conflict copy.
  TransactionsOnThread::add<SetIsLastContentChangeRemoteTx>(*file, false);
  TransactionsOnThread::add<SetIsLastRenameOrMoveRemoteTx>(*file, false);
  // Without the extension's identifier no later request could find the row.
  if (!data.isConflictCopy && data.fpeId) {
    // A request without a parent or name still gets its row, with a default id or an empty name in
    // their place.
    database_.insertCreateItemTrackerRow(*data.fpeId, file->getInodeId(),
                                         data.parentInodeId.value_or(InodeId()), data.name.value_or(""));
  }
  dataModificationHandler_.handleNodeAdded(file, true, boost::none);
}

// Sets no content-change flag, since that one exists for files; addFolderImpl accordingly looks at
// the rename flag alone.
void FpeLocalDataManager::handleFolderAdded(const FSFolderPtr& folder, const AdditionalFSCreateData& data) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread::add<SetIsLastRenameOrMoveRemoteTx>(*folder, false);
  if (data.fpeId) {
    database_.insertCreateItemTrackerRow(*data.fpeId, folder->getInodeId(),
                                         data.parentInodeId.value_or(InodeId()), data.name.value_or(""));
  }
  dataModificationHandler_.handleNodeAdded(folder, true, boost::none);
}

// --- Shared creation and modification helpers ---

FSFilePtr FpeLocalDataManager::addFileWithFpeNodeMetadata(const fs::path& path,
                                                          const FpeNodeMetadata& metadata,
                                                          const AdditionalFSCreateData& data,
                                                          std::unique_ptr<FleTrackerForOperation>* tracker) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const bool isSymlink = metadata.__isset.isSymlink && metadata.isSymlink;
  const fs::path contentPath = metadata.__isset.contentPath ? fs::path(metadata.contentPath) : fs::path();
  // Negative sizes become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
  const std::uint64_t size = metadata.size > 0 ? static_cast<std::uint64_t>(metadata.size) : 0;
  // The callback does the work that needs the new inode id. If it throws, the whole creation
  // fails, so no node is left without its cache entry.
  return addFile(path, data, AdditionalDataForFsNode(), [&](const MacFSFile& created) {
    if (tracker != nullptr) {
      // Made before the Create event is queued, so that the event is recorded for this operation.
      *tracker = std::make_unique<FleTrackerForOperation>(created.getInodeId(), metadata.systemId,
                                                          FpeOperationType::Create, database_, fleSender_);
    }
    // The entry has to exist before it can be marked dirty. A symlink gets an entry too but is
    // left unmarked.
    cache_.createCacheFile(created, contentPath, size, isSymlink);
    if (!isSymlink) {
      cache_.markCacheFileDirty(created);
    }
  });
}

// Settles the name first. A free path is used as it is, unless the request asks for a conflict
// copy. A path held by an item last changed remotely leads to a conflict name. A path held by an
// item last changed here is refused.
FSFilePtr FpeLocalDataManager::addFileWithContentsImpl(const fs::path& path, bool conflictCopyRequested,
                                                       const FpeNodeMetadata& metadata,
                                                       std::unique_ptr<FleTrackerForOperation>& tracker,
                                                       CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  FpeNodeMetadata copy = metadata;
  fs::path creationPath;
  std::optional<std::uint64_t> suffixNumber;
  bool conflictCopy = false;
  if (const FSNodePtr existing = fileTreeManager_.maybeGetNode(path)) {
    const auto* existingFile = dynamic_cast<const MacFSFile*>(existing.get());
    // For a file, either remote flag is enough to allow a conflict copy. For a folder the cast
    // gives null and only the rename flag counts. Example: a file renamed here but with remote
    // contents passes, while a folder renamed here does not.
    if (!existing->getIsLastRenameOrMoveRemote() &&
        (existingFile == nullptr || !existingFile->getIsLastContentChangeRemote())) {
      // Thrown before anything has been created, so the caller's tracker is still as it was passed
      // in.
      throw nameInUseException(
          fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*existing, std::nullopt));
    }
    conflictCopy = true;
  } else if (conflictCopyRequested) {
    conflictCopy = true;
  } else {
    creationPath = path;
  }
  if (conflictCopy) {
    createConflictCopyName(copy, creationPath, suffixNumber);
  }
  reuploadedItemsTracker_.processItem(copy, conflictCopy, lock);
  // The file is made under the final name in copy, but the create data comes from the original
  // request. The tracker row therefore keeps the requested name and parent, even for a conflict
  // copy.
  const FSFilePtr file = addFileWithFpeNodeMetadata(creationPath, copy, makeCreateData(metadata), &tracker);
  if (conflictCopy) {
    // Comes after the creation, so a failed one announces no conflict name.
    reportCreatedUnderConflictName(path, creationPath, metadata, suffixNumber);
  }
  return file;
}

// Follows the same steps as for a file, with two differences: a conflict copy cannot be requested,
// and an occupied path is judged by the remote rename flag alone, whether a file or a folder holds
// it.
FSFolderPtr FpeLocalDataManager::addFolderImpl(const fs::path& path, const FpeNodeMetadata& metadata,
                                               std::unique_ptr<FleTrackerForOperation>& tracker,
                                               CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  FpeNodeMetadata copy = metadata;
  fs::path creationPath = path;
  std::optional<std::uint64_t> suffixNumber;
  bool conflictCopy = false;
  if (const FSNodePtr existing = fileTreeManager_.maybeGetNode(path)) {
    if (!existing->getIsLastRenameOrMoveRemote()) {
      throw nameInUseException(
          fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*existing, std::nullopt));
    }
    conflictCopy = true;
    createConflictCopyName(copy, creationPath, suffixNumber);
  }
  reuploadedItemsTracker_.processItem(copy, conflictCopy, lock);
  AdditionalFSCreateData data = makeCreateData(metadata);
  // Overrides what the metadata says: a request of type MAC_PACKAGE that arrives here would
  // otherwise mark the new folder as a package.
  data.isPackage = false;
  data.isSymlink = false;
  const FSFolderPtr folder =
      addFolder(creationPath, data, AdditionalDataForFsNode(), [&](const MacFSFolder& created) {
        tracker = std::make_unique<FleTrackerForOperation>(created.getInodeId(), metadata.systemId,
                                                           FpeOperationType::Create, database_, fleSender_);
      });
  if (conflictCopy) {
    reportCreatedUnderConflictName(path, creationPath, metadata, suffixNumber);
  }
  return folder;
}

void FpeLocalDataManager::reportCreatedUnderConflictName(const fs::path& path, const fs::path& creationPath,
                                                         const FpeNodeMetadata& metadata,
                                                         const std::optional<std::uint64_t>& suffixNumber) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  sendConflictFsChangeNotification(path.filename().string(), creationPath.filename().string(),
                                   ConflictResolutionAction::RENAME);
  // The metrics call takes boost's optional, hence the conversion. A missing number stays missing
  // and does not become 0.
  metrics::sendConflictMetrics(
      ipcSender_, FSErrorCode::ITEM_NAME_IN_USE, InodeId(metadata.inodeId), metadata.type,
      suffixNumber ? boost::optional<unsigned long long>(*suffixNumber) : boost::none);
}

// Changes all three arguments together: the name in metadata, the full path, and the number used
// in the name, if there is one. Pass a copy of the request if the wanted name is still needed
// afterwards.
void FpeLocalDataManager::createConflictCopyName(FpeNodeMetadata& metadata, fs::path& path,
                                                 std::optional<std::uint64_t>& suffixNumber) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The folder comes from the metadata's parentId and not from the path passed in; the new path is
  // then built on that folder, so path and parent agree.
  const FSFolderPtr parent = fileTreeManager_.getFolder(InodeId(metadata.parentId));
  // A package is a directory on disk but is named like a file here, so both get the same form of
  // conflict name.
  const bool fileLike = metadata.type == ItemType::FILE || metadata.type == ItemType::MAC_PACKAGE;
  auto [name, number] = ConflictCopyUtil::getConflictNodeNameAndSuffixNo(metadata.name, *parent, fileLike,
                                                                         conflictCopyNameSuffix_, {});
  metadata.__set_name(name.string());
  path = parent->getLocalPath() / name;
  suffixNumber = number;
}

void FpeLocalDataManager::sendConflictFsChangeNotification(const std::string& oldName,
                                                           const std::string& newName,
                                                           ConflictResolutionAction::type resolution) {
  ConflictFsNotification notification;
  notification.__set_oldName(oldName);
  notification.__set_newName(newName);
  notification.__set_resolution(resolution);
  ipcSender_.sendConflictFsChangeNotification(notification);
}

void FpeLocalDataManager::setFpeFileSystemFlagsWithTx(const FpeNodeMetadata& metadata,
                                                      const FSNodePtr& node) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // A request without flags must leave the node's present permissions alone and not reset them to
  // defaults.
  if (!metadata.__isset.fileSystemFlags) {
    return;
  }
  const FpeFileSystemFlags& flags = metadata.fileSystemFlags;
  KIV_LOG_INFO << "FS permissions are set - isUserReadable: " << flags.isUserReadable
               << ", isUserWritable: " << flags.isUserWritable
               << ", isUserExecutable: " << flags.isUserExecutable
               << ", isFileSystemHidden: " << flags.isFileSystemHidden
               << ", isExtensionHidden: " << flags.isExtensionHidden;
  node->setReadability(flags.isUserReadable);
  node->setMutability(flags.isUserWritable);
  node->setExecutability(flags.isUserExecutable);
  node->setFSHidden(flags.isFileSystemHidden);
  node->setIsExtensionHidden(flags.isExtensionHidden);
  TransactionsOnThread scope(database_);
  // Added to the unit before the update, so that events the update queues belong to the same
  // commit.
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(node, false));
  scope.commit();
  // Sent after the commit, so the metric describes flags that have been stored.
  metrics::sendFileSystemFlagsMetric(ipcSender_, *node);
}

void FpeLocalDataManager::setUploadingErrorWithTxIfIgnoredItem(const FpeNodeMetadata& metadata,
                                                               const FSNodePtr& node) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // A package counts as not a file in this check, unlike in createConflictCopyName.
  const bool isFile = metadata.type == ItemType::FILE;
  // An item can be ignorable by its own name and attributes or by its place. A file plan.txt
  // inside /.TemporaryItems is ignorable by place, although its name is ordinary.
  const bool ignorable = isIgnorable(fs::path(metadata.name), isFile,
                                     PlatformSpecificData{node->getXattrs(), node->getIsSymlinkNode()}) ||
                         isInFilteredFolder(node->getLocalPath());
  if (!ignorable) {
    return;
  }
  KIV_LOG_INFO << "Setting uploading error - item is ignorable";
  node->setUploadingErrorReason(UploadingErrorReason::IGNORED_ITEM);
  TransactionsOnThread scope(database_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(node, false));
  scope.commit();
}

// Decides when the extension hears that the operation is over. It returns nothing if there is no
// inode or if the report is left for later, and the notifier item if the report was sent from
// here.
std::optional<FSNotifierItem> FpeLocalDataManager::callCHIfNoFlePendingOrParentIsProblematic(
    const std::unique_ptr<FleTrackerForOperation>& tracker, const std::optional<InodeId>& inodeId,
    const std::optional<std::string>& systemId, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (!inodeId) {
    return std::nullopt;
  }
  // A missing tracker counts as nothing pending, so completion is then reported right away.
  const bool noFlePending = !tracker || tracker->getCountOfFleWithEngineProcessingPending() == 0;
  const FSNodePtr node = fileTreeManager_.getNode(*inodeId);
  const FSFolderPtr parent = node->getParent();
  // Relies on the order of the enum values. The comparison is strict, so a parent that is merely
  // IGNORED_ITEM does not make its children fail.
  const bool parentProblematic =
      parent && parent->getUploadingErrorReason() > UploadingErrorReason::IGNORED_ITEM;
  // With 2 events pending and a healthy parent the report waits. With 0 pending, or with a
  // problematic parent whatever the count, it goes out now.
  if (!noFlePending && !parentProblematic) {
    // Reported when the sync application has processed the item's events.
    dataModificationHandler_.insertOrReplaceInodeForFpeInstanceId(*inodeId);
    return std::nullopt;
  }
  TarnelToFpeNodeMetadata record =
      fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*node, systemId);
  FSNotifierItem item{node->getLocalPath().string(), *inodeId, std::nullopt};
  // The root has no parent, in which case parentInodeId stays empty.
  if (parent) {
    item.parentInodeId = parent->getInodeId();
  }
  {
    TransactionsOnThread scope(database_);
    dataModificationHandler_.updateWorkingSetChangeTracker(*inodeId, workingSetChangeTracker_, parent, true);
    if (parentProblematic) {
      node->setUploadingErrorReason(UploadingErrorReason::DEPENDENCY_FAILED);
      dataModificationHandler_.handleNodeUpdated(
          BaseDataModificationHandler::SilentModificationEvent(node, false));
    }
    scope.commit();
  }
  // Whatever the calls below need is gathered while the lock is still held, because the node must
  // not be read once it is released.
  const bool markedForOffline = isMarkedForOffline_(*inodeId);
  const NodeMetadata nodeMetadata = fleFactory_.convertTarnelToFpeNodeMetadataToNodeMetadata(record);
  const std::string instanceId = dataModificationHandler_.getLastKnownFpeInstanceId();
  // The extension takes the completion as the end of the operation: its records reach the disk
  // first.
  database_.syncDeferredCommits();
  {
    // The icon request and the report leave this process, so the engine must not be blocked while
    // they run. In the meantime the node may be changed or deleted; the code inside uses local
    // copies alone.
    ScopedUnlock unlocked(lock);
    const CloudProviderIconAndMenu iconAndMenu =
        ipcSender_.iconAndMenuForNodeMetadata(nodeMetadata, markedForOffline);
    record.__set_iconOverlay(iconAndMenu.iconOverlay);
    record.__set_fpeContextMenuItems(iconAndMenu.contextMenuItems);
    fpeSender_->reportOperationCompleted(record, false, instanceId);
  }
  return item;
}

// Gives a request for a node that is already there the same kind of result as a fresh creation,
// including the completion report that the extension is waiting for.
FpeLocalDataManager::ItemCreatedResult FpeLocalDataManager::alreadyExistingNode(
    const FSNodePtr& node, const FpeNodeMetadata& metadata,
    const std::unique_ptr<FleTrackerForOperation>& tracker, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const InodeId inodeId = node->getInodeId();
  const std::optional<std::string> systemId =
      metadata.__isset.systemId ? std::optional<std::string>(metadata.systemId) : std::nullopt;
  return {inodeId, callCHIfNoFlePendingOrParentIsProblematic(tracker, inodeId, systemId, lock)};
}

// --- Mark-for-offline tombstones ---

void FpeLocalDataManager::recordMfoTombstone(const std::string& path, bool markedForOffline) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The steady clock keeps a change of the system time from making tombstones expire early or live
  // longer.
  const auto now = std::chrono::steady_clock::now();
  // Clearing expired entries on each recording keeps paths that nobody asks about from piling up.
  std::erase_if(mfoTombstones_,
                [&](const auto& entry) { return now - entry.second.recordedAt > kMfoTombstoneLifetime; });
  // A second recording for the same path replaces the value and starts the 5 seconds anew.
  mfoTombstones_[path] = MfoTombstone{markedForOffline, now};
}

// Each tombstone answers once. Recorded at 0 s and consumed at 3 s it gives its mark, and a
// further call at 4 s gives nothing. An empty result means no valid record, which differs from a
// recorded false.
std::optional<bool> FpeLocalDataManager::consumeMfoTombstone(const std::string& path) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const auto found = mfoTombstones_.find(path);
  if (found == mfoTombstones_.end()) {
    return std::nullopt;
  }
  // Copied because erasing the entry invalidates the iterator.
  const MfoTombstone tombstone = found->second;
  mfoTombstones_.erase(found);
  // Checked again here because old entries are cleared only when another one is recorded: a
  // tombstone consumed after 6 s may still be in the map but no longer counts.
  if (std::chrono::steady_clock::now() - tombstone.recordedAt > kMfoTombstoneLifetime) {
    return std::nullopt;
  }
  return tombstone.markedForOffline;
}

// --- Normalized package checksums ---

void FpeLocalDataManager::setNormalizedChecksumTimeout(std::chrono::milliseconds timeout) {
  normalizedChecksumTimeout_ = timeout;
}

// Turns an asynchronous exchange into a waiting call: a promise is stored under a fresh id, the
// request is sent, and receiveNormalizedPackageChecksum fulfils the promise from another thread.
// The engine lock is released while waiting, so the caller must look again at any state it read
// before.
std::optional<std::string> FpeLocalDataManager::requestNormalizedPackageChecksum(InodeId inodeId,
                                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The engine lock held here keeps two requests from getting the same id.
  const std::int64_t requestId = nextNormalizedChecksumRequestId_++;
  std::future<std::string> answer;
  {
    MutexLock guard(normalizedChecksumMutex_);
    // Registered before the request is sent, so that even an immediate answer finds its entry.
    answer = normalizedChecksumRequests_[requestId].get_future();
  }
  // The id goes once the engine lock is held again, also when the call or the wait fails.
  struct Forget {
    FpeLocalDataManager& manager;
    std::int64_t requestId;
    ~Forget() {
      // Taken while the engine lock is held. Code that holds this mutex must therefore not wait
      // for the engine lock, or the two could deadlock.
      MutexLock guard(manager.normalizedChecksumMutex_);
      manager.normalizedChecksumRequests_.erase(requestId);
    }
  } forget{*this, requestId};
  std::optional<std::string> checksum;
  {
    ScopedUnlock unlocked(lock);
    ipcSender_.getNormalizedPackageChecksumAsync(inodeId, requestId);
    if (answer.wait_until(std::chrono::steady_clock::now() + normalizedChecksumTimeout_) ==
        std::future_status::timeout) {
      // The result stays empty, just as for an empty answer, so the caller cannot tell the two
      // apart.
      KIV_LOG_WARNING << "Normalized package checksum request timed out for inodeId: " << inodeId;
    } else if (std::string value = answer.get(); !value.empty()) {
      checksum = std::move(value);
    }
  }
  return checksum;
}

// Takes the request mutex and not the engine lock, so an answer gets through even while other
// engine work is running.
void FpeLocalDataManager::receiveNormalizedPackageChecksum(std::int64_t requestId,
                                                           const std::string& checksum) {
  MutexLock guard(normalizedChecksumMutex_);
  const auto found = normalizedChecksumRequests_.find(requestId);
  // Also the normal fate of an answer that arrives after the timeout, because the waiting side has
  // removed its id by then.
  if (found == normalizedChecksumRequests_.end()) {
    KIV_LOG_WARNING << "Received normalized package checksum for unknown requestId: " << requestId;
    return;
  }
  try {
    // Done with the mutex held, so the waiting side cannot erase the promise in the middle of the
    // call.
    found->second.set_value(checksum);
  } catch (const std::future_error&) {
    // A second answer for the same request: the first one counts.
    KIV_LOG_WARNING << "Received normalized package checksum twice for requestId: " << requestId;
  }
}

}  // namespace kiv
