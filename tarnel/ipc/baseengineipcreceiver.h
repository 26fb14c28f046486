// The handler of the main sync application's SyncToTarnel calls, shared by the engine's
// platforms; the File Provider receiver (FpeEngineIpcReceiver) specialises it through the hooks
// below. Handlers run one at a time on the sync-application server thread and take the
// engine-wide mutex for their work on the tree, the caches and the database.
#pragma once

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/ipc/childlisting.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"

namespace boost {
template <typename R>
class promise;
}  // namespace boost

namespace kiv {

class BackgroundCache;
class CacheRenameTx;
class Downloader;
class FileTreeManager;
class FileTreeManagerRenameTx;
class FolderFetcher;
class FPEProcessManager;
class FSNotifier;
class FpeCache;
class FpeCacheFile;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeFleFactory;
class FpeFleSender;
class FpeMarkForOfflineHandler;
class IpcSender;
class IsMarkedForOffline;
class LastUsedTimeHandler;
class MacFSFile;
class MacFSFolder;
class MacFSNode;
class SystemClock;

// The engine's download error for the reason the sync application reports.
TarnelDownloadError translateDownloadError(DownloadErrorReason::type reason);

// Returns when `name` may name a new item; otherwise logs "Invalid name: " and the quoted name
// and throws FSOperationException ITEM_NAME_NOT_VALID. Besides the length rule it refuses the
// names that would reach another item than the one named: empty, ".", "..", and any "/" or NUL.
void checkValidName(const std::string& name, bool isFile);

// The size of a file's metadata from the sync application. A size below zero is no file's: logs
// "Negative size from the sync application: " and the size and throws FSOperationException
// ITEM_CONFLICT, so that nothing reads it as an enormous size.
std::uint64_t checkedFileSize(const NodeMetadata& metadata);

class BaseEngineIpcReceiver : public SyncToTarnelHandler, public ChildListingSource {
 public:
  BaseEngineIpcReceiver(Downloader& downloader, FileTreeManager& fileTreeManager, FpeCache& cache,
                        BackgroundCache& backgroundCache, FpeFleFactory& fleFactory,
                        CheckableMutex& engineMutex, std::shared_ptr<FSNotifier> notifier,
                        FolderFetcher& folderFetcher, FpeDatabase& database, FpeFleSender& fleSender,
                        FpeDataModificationHandler& dataModificationHandler,
                        LastUsedTimeHandler& lastUsedTimeHandler,
                        FpeMarkForOfflineHandler& markForOfflineHandler,
                        boost::promise<AppInfo>& appInfoPromise, SystemClock& clock,
                        IsMarkedForOffline& isMarkedForOffline, FPEProcessManager& processManager,
                        IpcSender& ipcSender);
  ~BaseEngineIpcReceiver() override;

  // --- Readiness and status (baseengineipcreceiver.cpp) ---
  void engineReady(const AppInfo& appInfo) override;
  void onlineStatus(OnlineStatus::type onlineStatus) override;
  void syncingStatus(SyncingStatus::type syncingStatus) override;
  void problemStatus(ProblemStatus::type problemStatus) override;

  // --- File data and download start (engineipcreceiverfiledata.cpp) ---
  void sendFileData(std::int64_t requestId, const std::string& data, std::int64_t offset) override;
  void sendFileDataAsync(std::int64_t requestId, const std::string& data, std::int64_t offset) override;
  void reportDownloadStarting(std::int64_t requestId) override;
  void eagerlyCacheIfNecessary(std::int64_t inodeId, const std::string& cookie) override;
  void checkForMFOContent(std::int64_t inodeId) override;

  // --- Download results (engineipcreceiverdownloads.cpp) ---
  void reportDownloadComplete(std::int64_t requestId, const std::string& checksum) override;
  void reportDownloadError(const DownloadError& downloadError) override;
  void clearCache(std::int64_t inodeId) override;
  void evictItemFromSystemCache(std::int64_t itemInodeId) override;
  void retryDownloadForItem(std::int64_t itemInodeId, DownloadReason::type downloadReason) override;

  // --- Upload and file-level-event reports (engineipcreceiveruploads.cpp) ---
  void reportFlesProcessed(std::int64_t hwmStreamPosition) override;
  bool reportUploadStarting(std::int64_t requestId, std::int64_t itemInodeId) override;
  void reportUploadSucceeded(std::int64_t requestId, std::int64_t itemInodeId) override;
  void reportUploadProgress(std::int64_t itemInodeId, std::int64_t progress) override;
  void reportFileLevelEventsCompleted(const std::vector<std::int64_t>& fles) override;
  void reportFileLevelEventSuccessfullyCompleted(const std::vector<std::int64_t>& fles) override;
  void zipFolderContentsResponse(std::int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(std::int64_t unzipRequestId, ZipUnzipErrorReason::type unzipError) override;

  // --- Remote creation (engineipcreceivercreate.cpp) ---
  void createItem(NodeMetadata& _return, const NodeMetadata& nodeMetadata,
                  std::int64_t parentInodeId) override;
  void createItemCommitted(std::int64_t itemInodeId) override;

  // --- Item metadata queries and inode reservations (engineipcreceivermetadata.cpp) ---
  void getItemMetadataByPath(NodeMetadata& _return, const std::string& vpath) override;
  void getItemMetadataByInode(NodeMetadata& _return, std::int64_t itemInodeId) override;
  std::int64_t resolveOrReserveInodeForKivId(const std::string& kivId, ItemType::type itemType) override;

  // --- Remote edit, delete and copy (engineipcreceiveredit.cpp) ---
  void editItem(NodeMetadata& _return, std::int64_t itemInodeId,
                const NodeMetadata& nodeMetadata) override = 0;
  void deleteItem(std::int64_t itemInodeId) override;
  void copyFile(NodeMetadata& _return, std::int64_t fileInodeId, const std::string& destSysPath) override;
  void copyFileToTempStorage(FileCopyResult& _return, std::int64_t fileInodeId,
                             const std::string& fallbackDestSysPath) override;
  void getOpenFileHandles(std::vector<OpenFileHandle>& _return) override = 0;

  // --- Moves and renames (engineipcreceivermove.cpp) ---
  void moveItem(NodeMetadata& _return, std::int64_t itemInodeId, std::int64_t newParentInodeId,
                std::int64_t oldParentInodeId, const std::string& newName,
                const std::string& oldName) override;

  // --- Recovery of refused edits and moves (engineipcreceiverrecovery.cpp) ---
  void readOnlyEditRecovery(std::int64_t itemInodeId, const NodeMetadata& originalNodeMetadata,
                            const std::string& conflictCopyNameSuffix) override;
  void forbiddenMoveRecovery(std::int64_t itemInodeId, std::int64_t newParentInodeId,
                             std::int64_t oldParentInodeId, const std::string& newName,
                             const std::string& oldName, const std::string& moveAsideNameSuffix) override;

  // --- Mutability and calls the platform receiver serves (engineipcreceivermutability.cpp) ---
  void setItemMutability(NodeMetadata& _return, std::int64_t itemInodeId, bool isMutable) override;
  void sendThumbnail(std::int64_t itemInodeId, const CfThumbnailResponse& response) override;
  void sendContextMenu(std::int64_t requestId,
                       const std::vector<CloudProviderContextMenuItem::type>& response) override;
  void sendItemState(std::int64_t itemInodeId, const std::vector<SyncIconOverlay::type>& response) override;
  void sendDeleteApprovalResponse(std::int64_t itemInodeId, DeleteFolderApproval::type response) override;
  void sendNormalizedPackageChecksum(std::int64_t requestId, const std::string& checksum) override;
  void fpeReadOnlyEditRecovery(std::int64_t itemInodeId, const NodeMetadata& originalNodeMetadata) override;
  void fpeForbiddenMoveRecovery(std::int64_t itemInodeId, std::int64_t newParentInodeId,
                                std::int64_t oldParentInodeId, const std::string& newName,
                                const std::string& oldName) override;
  void moveItemToConflictCopy(std::string& _return, std::int64_t itemInodeId, std::int64_t parentInodeId,
                              const std::string& oldName) override;
  void copyFileToConflictCopy(std::string& _return, std::int64_t itemInodeId) override;

  // --- Detach and prune (engineipcreceiverdetach.cpp) ---
  void detachFolder(std::int64_t itemInodeId) override;
  void pruneItem(PruneResult& _return, std::int64_t itemInodeId, std::int64_t pruneMarker,
                 std::int64_t parentInodeId) override;

  // --- Item queries (engineipcreceiverqueries.cpp) ---
  void getPathByInode(std::string& _return, std::int64_t itemInodeId) override;
  void getAncestorInodesByInode(std::vector<std::int64_t>& _return, std::int64_t itemInodeId) override;
  void getItemMetadataByParentInodeAndName(NodeMetadata& _return, std::int64_t parentInodeId,
                                           const std::string& itemName) override;
  void getAllSyncableChildItemMetadatasByParentInode(std::vector<NodeMetadata>& _return,
                                                     std::int64_t parentInodeId) override;
  // The same records in batches, built under the engine-wide mutex; the sink runs under it too.
  void listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) override;
  std::int64_t getFileId(std::int64_t itemInodeId) override;
  bool getMarkForOffline(std::int64_t itemInodeId) override;

  // --- Hidden state (engineipcreceiverhidden.cpp) ---
  void writeHiddenState(std::int64_t itemInodeId, bool newHiddenState) override;
  void getDirectHiddenStates(std::vector<bool>& _return,
                             const std::vector<std::int64_t>& itemInodeIds) override;
  void getAllHiddenDescendants(std::vector<std::int64_t>& _return,
                               const std::vector<std::int64_t>& folderInodeIds) override;

  // --- Folder fetch reports (engineipcreceiverfolderfetch.cpp) ---
  void reportFolderFetched(std::int64_t folderInodeId) override;
  void reportFolderFetchError(const FolderFetchError& folderFetchError) override;
  void removeFromMsyncCollection(std::int64_t folderInodeId) override = 0;

  // --- Switches, block lists, the background-download flag and the defaults of the platform
  // receiver's calls (engineipcreceiverswitches.cpp) ---
  void setMarkForOffline(std::int64_t folderInodeId, bool state) override;
  void enableMarkForOffline(bool enable) override;
  void enableHideUnhide(bool enable) override;
  void setContextMenuFeatureEnabled(ContextMenuFeature::type feature, bool enable) override;
  void enableReuploadDetection(bool enable) override;
  void enableAggressiveReuploadDetection(bool enable) override;
  void enableDeletionGapReuploadDetection(bool enable) override;
  void enableSpotlightSearchIntegration(bool enable) override;
  void enableMacKnownFolderRedirection(bool enable) override;
  void claimKnownFolders(std::int64_t parentFolderInodeId) override;
  void releaseKnownFolders() override;
  void sendUserBlockedProcess(const std::string& processName) override;
  void sendServerBlockedProcesses(const std::vector<std::string>& processNames) override;
  void setBackgroundDownloadRequired(std::int64_t fileInodeId, bool state) override;
  void itemIconStatusChanged(const std::string& vpath, SyncIconOverlay::type newStatus,
                             ProblemItemReason::type problemItemReason) override;
  void collabStateChanged(std::int64_t itemInodeId) override;
  void enableDBMismatchDetection(bool enable) override;
  void enableParentProcessLogging(bool enable) override;
  void reportUnprocessedMovesAndRenames(const std::vector<std::int64_t>& itemInodeIds) override;
  void enableFpeRemoteWinsFolderMerging(bool enable) override;
  void maybeDoShellNotification(std::int64_t itemInodeId) override;

 protected:
  // --- Hooks of the platform receiver ---
  // Before `folder` is marked detached, with `lock` holding the engine-wide mutex; the base does
  // nothing.
  virtual void detachFolderOnDisk(MacFSFolder& folder, CheckableMutexLock& lock);
  // Readiness and status.
  virtual void platformSpecificOnlineStatusHandling(OnlineStatus::type status);

  // The content of a file is now remote / its last rename or move was remote: flags added to the
  // unit of work in progress on the thread (undone unless it commits).
  virtual void remoteUpdateTx(FSFilePtr& file) = 0;
  virtual void remoteRenameOrMoveTx(MacFSNode& node) = 0;
  // Working-set bookkeeping of one operation; `lock` holds the engine-wide mutex.
  virtual void bookkeepingHelper(MacFSNode& node, OperationType::type operation, CheckableMutexLock& lock,
                                 FSFolderPtr oldParent, bool skipItemVersions, bool metadataOnly) = 0;
  // Returns when the receiver creates items of `type`; else NOT_IMPLEMENTED. The base takes
  // files and folders.
  virtual void checkValidItemType(ItemType::type type);
  // After a remote creation is committed: the File Provider receiver drops the inode's
  // reservation. Runs inside the caller's unit of work.
  virtual void additionalCreateItemCommittedCleanup(InodeId inodeId);

  // Background downloads (engineipcreceiverfiledata.cpp).
  virtual bool canHaveBackgroundDownload(const MacFSFile& file) = 0;
  virtual bool isCachedLocally(const MacFSFile& file, CheckableMutexLock& lock) = 0;
  virtual void platformSpecificMFOFileEviction(InodeId inodeId);
  // The common body of sendFileData and sendFileDataAsync.
  virtual void sendFileDataImpl(std::int64_t requestId, const std::string& data, std::int64_t offset);
  // Whether the chunk [offset, offset + length) of the record's download is followed by the
  // record's row (engineipcreceiverfiledata.cpp); the engine-wide mutex is held.
  bool shouldStoreProgress(const FpeCacheFile& record, std::uint64_t offset, std::uint64_t length);

  // A download of the file completes, before the caches hear of it; the engine-wide mutex is
  // held. The base does nothing.
  virtual void platformSpecificDownloadCompleting(InodeId inodeId);

  // Eviction of a G Suite document from the system's cache after a remote rename; the base does
  // nothing.
  virtual void platformSpecificEvictGSuiteFile(InodeId inodeId);

  // Remote edits and deletes.
  virtual void registerForExclusiveFileHandleClose(InodeId inodeId) = 0;
  virtual void checkForOpenFilesInFolder(const MacFSNode& node) = 0;
  virtual void setPlatformSpecificFileAttributes(FSFilePtr file, const NodeMetadata& metadata);

  // --- Shared operations ---
  // Sets the node's own hidden flag (also to the value it has) in one unit of work, counted as
  // an edit for the working set; notifies nothing. `lock` holds the engine-wide mutex.
  void writeHiddenStateImpl(InodeId inodeId, bool newHiddenState, CheckableMutexLock& lock);

  // The engine-wide mutex is held. Each records the answer with the folder fetcher, which ends
  // the folder's request and wakes its waiters, and returns the waiters' records.
  // Fetched (or prefetched) now; the folder's row is written in a unit of work of its own.
  virtual std::vector<FolderFetchAdditionalDataPtr> reportFolderFetchedImpl(const FSFolderPtr& folder);
  // The error stored on the folder; a missing folder throws NodeNotFoundException.
  std::vector<FolderFetchAdditionalDataPtr> reportFolderFetchErrorImpl(const FolderFetchError& error);
  // The reason for the log: its IDL name, its number when the value has no name, "<null>" when
  // it is not set.
  static std::string folderFetchErrorReasonText(const FolderFetchError& error);

  // File data (engineipcreceiverfiledata.cpp). Unknown request ids throw
  // RequestIdNotFoundException.
  bool isBackgroundDownloadRequest(std::int64_t requestId);
  // True when the remote update may be applied at once because its content waits complete in
  // the background cache; false when no background download applies; otherwise starts or
  // restarts the background download and throws FSOperationException (ITEM_NOT_READY or
  // DOWNLOAD_REQUIRED). `lock` holds the engine-wide mutex.
  bool checkBackgroundDownloadRequiredAndStartDownload(InodeId inodeId, std::uint64_t size,
                                                       const std::string& checksum, CheckableMutexLock& lock);
  void restartBackgroundDownload(const FSFilePtr& file, std::uint64_t size);

  // Download results (engineipcreceiverdownloads.cpp); `lock` holds the engine-wide mutex.
  void reportDownloadCompleteImpl(std::int64_t requestId, const std::string& checksum, const FSFilePtr& file,
                                  CheckableMutexLock& lock);
  // True for a permission error.
  bool reportDownloadErrorHelper(const DownloadError& error, CheckableMutexLock& lock);
  // Invalidates the cached data of a failed download, keeping the size; logs instead of failing.
  void removeCache(const FSFilePtr& file, const DownloadError& error, bool permission);
  void sendEvictionMetric(const MacFSFile& file, const DownloadError& error);

  // Creation (engineipcreceivercreate.cpp); `lock` holds the engine-wide mutex.
  FSFolderPtr validateForNewItemAndGetParentNode(const NodeMetadata& metadata, std::int64_t parentInodeId);
  FSNodePtr addFSNode(const FSFolderPtr& parent, const NodeMetadata& metadata,
                      const AdditionalDataForFsNode& additionalData, CheckableMutexLock& lock);
  // Leaves `lock` released.
  void fetchParentIfNotFetchedAndNotify(MacFSNode& node, CheckableMutexLock& lock) KIV_RELEASE(lock);
  // One unit of work each; no file-level event. A failure removes the node and its cache record.
  FSFolderPtr addFolder(const FSFolderPtr& parent, const NodeMetadata& metadata,
                        const AdditionalDataForFsNode& additionalData, CheckableMutexLock& lock);
  FSFilePtr addFile(const FSFolderPtr& parent, const NodeMetadata& metadata,
                    const AdditionalDataForFsNode& additionalData, CheckableMutexLock& lock);
  // Returns the folder to the not-fetched state; true when it had been detached.
  bool removeFromMsyncCollectionImpl(const FSFolderPtr& folder);

  // Deletion (engineipcreceiveredit.cpp); `lock` holds the engine-wide mutex and is released
  // around the notifier. The root is refused with NOT_SUPPORTED.
  void deleteItemImpl(const FSNodePtr& node, bool isPrune, std::optional<FSErrorCode::type> reason,
                      CheckableMutexLock& lock);

  // Moves and renames (engineipcreceivermove.cpp); the engine-wide mutex is held. A refused
  // request throws FSOperationException; otherwise both out-parameters are filled.
  void checkValidMoveAndGetTargetParentAndName(const FSNodePtr& node, std::int64_t newParentInodeId,
                                               std::int64_t oldParentInodeId, const std::string& newName,
                                               const std::string& oldName, FSFolderPtr& targetParent,
                                               boost::filesystem::path& targetName);
  // The other child of `targetParent` whose name equals `targetName` ignoring case.
  std::optional<FSNodePtr> getConflictNodeAtTargetPath(const FSNodePtr& node, const FSFolderPtr& targetParent,
                                                       const boost::filesystem::path& targetName);
  // The rename records belong to the unit of work in progress and take one change each.
  void moveHelper(FileTreeManagerRenameTx& treeRenameTx, CacheRenameTx& cacheRenameTx, const FSNodePtr& node,
                  const FSFolderPtr& targetParent, const boost::filesystem::path& targetName,
                  NodeMetadata& before, NodeMetadata& after, CheckableMutexLock& lock);
  void executeMove(FileTreeManagerRenameTx& treeRenameTx, CacheRenameTx& cacheRenameTx, const FSNodePtr& node,
                   const FSFolderPtr& targetParent, const boost::filesystem::path& targetName,
                   NodeMetadata& before, NodeMetadata& after);
  // A rename that adds or removes a G Suite extension: the base clears the file's cached data.
  virtual void evictGSuiteCache(const boost::filesystem::path& name, const FSNodePtr& node);

  // Recoveries (engineipcreceiverrecovery.cpp); `lock` holds the engine-wide mutex. The edit of
  // `file` moves to a new conflict copy, which is returned; `replacedConflictCopy` receives the
  // earlier conflict copy that gave up its name.
  FSFilePtr readOnlyEditRecoveryImpl(CheckableMutexLock& lock, const FSFilePtr& file,
                                     const NodeMetadata& originalNodeMetadata,
                                     std::optional<FSFilePtr>& replacedConflictCopy,
                                     const std::string& conflictCopyNameSuffix);
  // The three `movedAside` out-parameters stay empty when no item held the target name.
  void forbiddenMoveRecoveryImpl(CheckableMutexLock& lock, std::int64_t itemInodeId,
                                 std::int64_t newParentInodeId, std::int64_t oldParentInodeId,
                                 const std::string& newName, const std::string& oldName,
                                 const std::string& moveAsideNameSuffix, NodeMetadata& itemBefore,
                                 NodeMetadata& itemAfter, std::optional<NodeMetadata>& movedAsideBefore,
                                 std::optional<NodeMetadata>& movedAsideAfter,
                                 std::optional<FSNodePtr>& movedAsideNode);

  // Hands a silent modification event for `node` (no previous metadata, so no file-level event)
  // to the data-modification handler in a unit of work of its own.
  void handleNodeUpdatedInDBTx(const FSNodePtr& node, bool updateTimestamps = false);

  // Mutability (engineipcreceivermutability.cpp): sets or clears the file's mutable bit as a
  // metadata-only edit in one unit of work and fills `result` with the file's record. `lock`
  // holds the engine-wide mutex.
  void setItemMutabilityImpl(NodeMetadata& result, InodeId inodeId, bool isMutable, CheckableMutexLock& lock);

  Downloader& downloader_;
  FileTreeManager& fileTreeManager_;
  BackgroundCache& backgroundCache_;
  FpeCache& cache_;
  FpeFleFactory& fleFactory_;
  CheckableMutex& engineMutex_;
  std::shared_ptr<FSNotifier> notifier_;
  FolderFetcher& folderFetcher_;
  FpeDataModificationHandler& dataModificationHandler_;
  FpeDatabase& database_;
  FpeFleSender& fleSender_;
  LastUsedTimeHandler& lastUsedTimeHandler_;
  boost::promise<AppInfo>& appInfoPromise_;
  // Set by the first engineReady; until then the engine is still starting and takes no items
  // from the cloud.
  std::atomic<bool> engineReadyReceived_{false};
  SystemClock& clock_;
  // When a download's row last followed its record before the file was complete; guarded by the
  // engine-wide mutex.
  std::optional<boost::chrono::steady_clock::time_point> lastProgressRow_;
  FpeMarkForOfflineHandler& markForOfflineHandler_;
  IsMarkedForOffline& isMarkedForOffline_;
  FPEProcessManager& processManager_;
  IpcSender& ipcSender_;
};

}  // namespace kiv
