// The engine's receiver of the main sync application's calls in File Provider mode: the shared
// handlers of BaseEngineIpcReceiver plus what the File Provider domain needs (enumeration
// signals, working-set bookkeeping, system-cache evictions, completion answers to the extension,
// known-folder redirection).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fpenodemetadata_enums.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/ipc/baseengineipcreceiver.h"

namespace kiv {

class DBMismatchChecker;
class DeleteTombstoneManager;
class EnumerationHandler;
class ExitSignal;
class FpeDomainBase;
class FpeLocalDataManager;
class FpeReuploadedItemsTracker;
class FpeSender;
class FpeShieldDisabledDownloadsTracker;
class FpeUtils;
class ItemTracker;
struct MacCounterMaintainer;
class MacFpeNotifier;
class TaskExecutor;
class WorkingSetChangeTracker;
struct ItemChangeFleMappingEntry;

// Where copies for uploads are staged, under the extension's temporary directory.
extern const char* const UPLOAD_STAGING_DIR_NAME;

class FpeEngineIpcReceiver : public BaseEngineIpcReceiver {
 public:
  FpeEngineIpcReceiver(
      Downloader& downloader, FileTreeManager& fileTreeManager, FpeCache& cache,
      BackgroundCache& backgroundCache, FpeFleFactory& fleFactory, CheckableMutex& engineMutex,
      std::shared_ptr<MacFpeNotifier> notifier, FolderFetcher& folderFetcher, FpeDatabase& database,
      FpeFleSender& fleSender, FpeDataModificationHandler& dataModificationHandler,
      LastUsedTimeHandler& lastUsedTimeHandler, FpeMarkForOfflineHandler& markForOfflineHandler,
      boost::promise<AppInfo>& appInfoPromise, SystemClock& clock, IsMarkedForOffline& isMarkedForOffline,
      FPEProcessManager& processManager, IpcSender& ipcSender,
      WorkingSetChangeTracker& workingSetChangeTracker, DeleteTombstoneManager& deleteTombstoneManager,
      std::shared_ptr<FpeSender> fpeSender, std::shared_ptr<MacCounterMaintainer> counters,
      FpeShieldDisabledDownloadsTracker& shieldDisabledDownloadsTracker, FpeDomainBase& domain,
      FpeUtils& fpeUtils, ItemTracker& itemTracker, EnumerationHandler& enumerationHandler,
      FpeReuploadedItemsTracker& reuploadedItemsTracker, DBMismatchChecker& dbMismatchChecker,
      FpeLocalDataManager& localDataManager, ExitSignal& exitSignal);
  // Stops the executor first.
  ~FpeEngineIpcReceiver() override;

  // --- Download results (fpeengineipcreceiverdownloads.cpp) ---
  void reportDownloadError(const DownloadError& downloadError) override;
  void clearCache(std::int64_t inodeId) override;
  void evictItemFromSystemCache(std::int64_t itemInodeId) override;
  void retryDownloadForItem(std::int64_t itemInodeId, DownloadReason::type downloadReason) override;

  // --- Upload and file-level-event reports (fpeengineipcreceiveruploads.cpp) ---
  void reportUploadProgress(std::int64_t itemInodeId, std::int64_t progress) override;
  void reportFileLevelEventsCompleted(const std::vector<std::int64_t>& fles) override;
  void zipFolderContentsResponse(std::int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(std::int64_t unzipRequestId, ZipUnzipErrorReason::type unzipError) override;

  // --- Remote edit, delete and copy (fpeengineipcreceiveredit.cpp) ---
  void editItem(NodeMetadata& _return, std::int64_t itemInodeId, const NodeMetadata& nodeMetadata) override;
  void deleteItem(std::int64_t itemInodeId) override;
  void detachFolder(std::int64_t itemInodeId) override;
  void copyFile(NodeMetadata& _return, std::int64_t fileInodeId, const std::string& destSysPath) override;
  void copyFileToTempStorage(FileCopyResult& _return, std::int64_t fileInodeId,
                             const std::string& fallbackDestSysPath) override;
  void getOpenFileHandles(std::vector<OpenFileHandle>& _return) override;

  // --- Known-folder claims (fpeengineipcreceiverknownfolders.cpp) ---
  void enableMacKnownFolderRedirection(bool enable) override;
  void claimKnownFolders(std::int64_t parentFolderInodeId) override;
  void releaseKnownFolders() override;
  void getItemMetadataByParentInodeAndName(NodeMetadata& _return, std::int64_t parentInodeId,
                                           const std::string& itemName) override;
  // After a remote delete or detach of `deletedInodeId`: releases an active claim whose parent
  // folder that was. Never throws.
  void releaseClaimForDeletedParent(std::int64_t deletedInodeId);

  // --- Feature switches and preferences (fpeengineipcreceiverswitches.cpp) ---
  void setMarkForOffline(std::int64_t folderInodeId, bool state) override;
  void enableMarkForOffline(bool enable) override;
  void enableHideUnhide(bool enable) override;
  void setContextMenuFeatureEnabled(ContextMenuFeature::type feature, bool enable) override;
  void enableReuploadDetection(bool enable) override;
  void enableAggressiveReuploadDetection(bool enable) override;
  void enableDeletionGapReuploadDetection(bool enable) override;
  void enableSpotlightSearchIntegration(bool enable) override;
  void enableFpeRemoteWinsFolderMerging(bool enable) override;
  void enableDBMismatchDetection(bool enable) override;
  void itemIconStatusChanged(const std::string& vpath, SyncIconOverlay::type newStatus,
                             ProblemItemReason::type problemItemReason) override;
  void collabStateChanged(std::int64_t itemInodeId) override;
  void sendNormalizedPackageChecksum(std::int64_t requestId, const std::string& checksum) override;

  // --- Folder fetch reports and the msync collection (fpeengineipcreceiverfolderfetch.cpp) ---
  void reportFolderFetched(std::int64_t folderInodeId) override;
  void reportFolderFetchError(const FolderFetchError& folderFetchError) override;
  void removeFromMsyncCollection(std::int64_t folderInodeId) override;

  // --- Conflict copies and recoveries (fpeengineipcreceiverrecovery.cpp) ---
  void moveItemToConflictCopy(std::string& _return, std::int64_t itemInodeId, std::int64_t parentInodeId,
                              const std::string& oldName) override;
  void copyFileToConflictCopy(std::string& _return, std::int64_t itemInodeId) override;
  void fpeReadOnlyEditRecovery(std::int64_t itemInodeId, const NodeMetadata& originalNodeMetadata) override;
  void fpeForbiddenMoveRecovery(std::int64_t itemInodeId, std::int64_t newParentInodeId,
                                std::int64_t oldParentInodeId, const std::string& newName,
                                const std::string& oldName) override;
  // The user's part of conflict-copy names; empty until set. Not a sync-application call.
  void setConflictCopyNameSuffix(const std::string& suffix);

 protected:
  // --- Hooks (fpeengineipcreceiver.cpp) ---
  void remoteUpdateTx(FSFilePtr& file) override;
  void remoteRenameOrMoveTx(MacFSNode& node) override;
  void bookkeepingHelper(MacFSNode& node, OperationType::type operation, CheckableMutexLock& lock,
                         FSFolderPtr oldParent, bool skipItemVersions, bool metadataOnly) override;
  void checkValidItemType(ItemType::type type) override;
  void additionalCreateItemCommittedCleanup(InodeId inodeId) override;
  void registerForExclusiveFileHandleClose(InodeId inodeId) override;
  void checkForOpenFilesInFolder(const MacFSNode& node) override;

  // --- Background downloads (fpeengineipcreceiverbackground.cpp) ---
  bool canHaveBackgroundDownload(const MacFSFile& file) override;
  bool isCachedLocally(const MacFSFile& file, CheckableMutexLock& lock) override;
  void platformSpecificMFOFileEviction(InodeId inodeId) override;
  // Download results and evictions (fpeengineipcreceiverdownloads.cpp).
  void platformSpecificDownloadCompleting(InodeId inodeId) override;
  void platformSpecificEvictGSuiteFile(InodeId inodeId) override;

  // --- Remote edits (fpeengineipcreceiveredit.cpp) ---
  void setPlatformSpecificFileAttributes(FSFilePtr file, const NodeMetadata& metadata) override;

 private:
  // Feature switches.
  // Stores the switch; when it changed, gives every item a new working-set anchor so that the
  // system asks again for its context menu. Signals the root either way.
  void handlePreferenceChangeWithContextMenuRefresh(std::string_view key, bool value);
  // In a unit of work of its own; the caller holds the engine-wide mutex.
  void transactionallySetUploadingErrorForNode(const FSNodePtr& node, UploadingErrorReason::type reason);

  // Download results; `lock` holds the engine-wide mutex and is released around the notifier
  // and the eviction, taken again before returning (also on failure).
  void handleEviction(const FSFilePtr& file, CheckableMutexLock& lock);
  // Up to three attempts 500 ms apart; the third failure throws FpeFailedToEvictFileException.
  void evictFromSystemCacheWithRetry(InodeId inodeId, std::chrono::milliseconds timeout);

  // Completion of the extension's operations.
  std::tuple<OperationType::type, FSNotifierItem, std::optional<FSNotifierItem>> createFSNotification(
      const ItemChangeFleMappingEntry& entry, const FSNodePtr& node, OperationType::type operationType);
  void callCompletionHandler(InodeId inodeId);

  // Remote edits; `lock` holds the engine-wide mutex.
  void editItemImpl(NodeMetadata& result, InodeId inodeId, const NodeMetadata& metadata,
                    CheckableMutexLock& lock);
  bool editItemVerifyImpl(InodeId inodeId, const NodeMetadata& metadata, CheckableMutexLock& lock);
  // Under the engine-wide mutex: the file's metadata and the path of its cached bytes, which must
  // be all there (CACHE_FILE_NOT_FOUND) and not downloading (ITEM_NOT_READY).
  std::string cachedCopySource(std::int64_t fileInodeId, NodeMetadata& metadata);
  // A fresh path under "uploadStaging" in the extension's temporary directory, or `fallback`
  // when the extension gave none.
  std::string getUploadStagingPath(const std::string& fallback);

  std::shared_ptr<MacFpeNotifier> fpeNotifier_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  DeleteTombstoneManager& deleteTombstoneManager_;
  std::shared_ptr<FpeSender> fpeSender_;
  std::shared_ptr<MacCounterMaintainer> counters_;
  std::string conflictCopyNameSuffix_;
  FpeShieldDisabledDownloadsTracker& shieldDisabledDownloadsTracker_;
  FpeDomainBase& domain_;
  FpeUtils& fpeUtils_;
  ItemTracker& itemTracker_;
  EnumerationHandler& enumerationHandler_;
  FpeReuploadedItemsTracker& reuploadedItemsTracker_;
  DBMismatchChecker& dbMismatchChecker_;
  FpeLocalDataManager& localDataManager_;
  // Declared last so that it is destroyed first.
  std::unique_ptr<TaskExecutor> executor_;
};

}  // namespace kiv
