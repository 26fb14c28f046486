// The local data manager of the File Provider domain: applies the extension's item operations
// (create, modify, rename, move, delete, fetch contents) to the file tree, the database and the
// content cache, queues the file-level events for the sync application and reports completion to
// the extension.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "fpenodemetadata_types.h"
#include "shared/threads/mutex.h"
#include "shared_enums.h"
#include "sync_enums.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/folderfetch/folderfetchoutcome.h"
#include "tarnel/fpe/manager/localdatamanager/baselocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/maclocaldatamanagerutils.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/taskexecutor.h"
#include "tarnel_enums.h"

namespace kiv {

class DeleteTombstoneManager;
class FleTrackerForOperation;
class FpeReuploadedItemsTracker;
class FpeSender;
class IsMarkedForOffline;
class ReimportTracker;
class WorkingSetChangeTracker;
struct MacCounterMaintainer;

// Every operation that takes a lock receives the caller's lock on the engine-wide mutex, held,
// and returns with it held; it is released only around waits for another process (checksums,
// the icon-and-menu request of a completion report), so nodes are looked up again by inode after
// such a wait. The IPC entry points (itemCreated, itemModified, itemDeleted, fetchContentsAsync,
// cancelDownloadAndClearCache) take the mutex themselves. receiveNormalizedPackageChecksum,
// enableFpeRemoteWinsFolderMerging and setConflictCopyNameSuffix take no engine lock. Every
// reference must outlive the manager.
// The item type's name for messages, or its number when it has none.
std::string itemTypeName(ItemType::type type);

class FpeLocalDataManager : public BaseLocalDataManager {
 public:
  enum class PossibleMergeReason {
    NoMerge = 0,
    NonEmptyMaterializedReimport = 1,
    CreationThatCanMergeWithExistingNode = 2,
  };

  struct MfoTombstone {
    bool markedForOffline = false;
    std::chrono::steady_clock::time_point recordedAt;
  };

  using ItemCreatedResult = std::tuple<std::optional<InodeId>, std::optional<FSNotifierItem>>;

  FpeLocalDataManager(IpcSender& ipcSender, FpeCache& cache, FileTreeManager& fileTreeManager,
                      FpeFleFactory& fleFactory, FpeFleSender& fleSender, CheckableMutex& engineMutex,
                      FolderFetcher& folderFetcher, FpeDataModificationHandler& dataModificationHandler,
                      FpeDatabase& database, SystemClock& clock, ExitSignal& exitSignal,
                      LastUsedTimeHandler& lastUsedTimeHandler,
                      FpeMarkForOfflineHandler& markForOfflineHandler, BaseFolderPruner& folderPruner,
                      BackgroundCache& backgroundCache, std::shared_ptr<FpeSender> fpeSender,
                      WorkingSetChangeTracker& workingSetChangeTracker,
                      DeleteTombstoneManager& deleteTombstoneManager,
                      std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                      IsMarkedForOffline& isMarkedForOffline,
                      FpeReuploadedItemsTracker& reuploadedItemsTracker, ReimportTracker& reimportTracker);
  ~FpeLocalDataManager() override;

  // --- Operations of the extension IPC ---

  // The item's inode (absent only when nothing was created) and, when the completion was
  // reported at once, the item for the FS notifier.
  ItemCreatedResult itemCreated(const FpeNodeMetadata& metadata);
  std::optional<FSNotifierItem> itemModified(const FpeNodeMetadata& metadata);
  std::optional<FSNotifierItem> itemDeleted(InodeId inodeId, bool recursive);
  // Always answered later through the FpeSender: progress, then completion or an error.
  void fetchContentsAsync(InodeId inodeId);
  void cancelDownloadAndClearCache(InodeId inodeId, bool cancelMFODownloadsOnly);
  FolderFetchOutcome refetchIfNecessary(const FSFolderPtr& folder,
                                        const FolderFetchInitiatorProcess& initiator);

  // --- Operations of the sync-application IPC ---

  void reportRetryDownloadScheduleFailed(InodeId inodeId, TarnelDownloadError error,
                                         CheckableMutexLock& lock);
  // Fulfils the pending request of that id; an unknown id (timed out or never issued) is logged.
  void receiveNormalizedPackageChecksum(std::int64_t requestId, const std::string& checksum);
  void enableFpeRemoteWinsFolderMerging(bool enabled);

  // --- Set by the engine application ---

  void setConflictCopyNameSuffix(const std::string& suffix);

  // --- Hooks of the base sequences ---

  FSNodePtr maybeGetNodeInfoPtr(const boost::filesystem::path& path,
                                const FolderFetchInitiatorProcess& initiator) override;
  void handleFileAdded(const FSFilePtr& file, const AdditionalFSCreateData& data) override;
  void handleFolderAdded(const FSFolderPtr& folder, const AdditionalFSCreateData& data) override;
  void handleItemRenamed(const FSNodePtr& node, const AdditionalFSRenameData& data) override;
  FSTimePoint setTimestampsForCreate(const FSNodePtr& node, const AdditionalFSCreateData& data) override;
  void platformSpecificTransactionsForRename(const FSNodePtr& node,
                                             const AdditionalFSRenameData& data) override;
  // Refuses (ITEM_NAME_IN_USE) instead of overwriting: a rename from the extension never
  // replaces an item.
  bool shouldOverwriteNode(const FSNodePtr& target, const FSNodePtr& source) override;

  // --- Shared creation and modification helpers ---

  // Builds the creation data of one extension request; `isConflictCopy` stays false.
  static AdditionalFSCreateData makeCreateData(const FpeNodeMetadata& metadata);

  // `tracker`, when given, receives the creation's FleTrackerForOperation before the Create
  // event is queued.
  FSFilePtr addFileWithFpeNodeMetadata(const boost::filesystem::path& path, const FpeNodeMetadata& metadata,
                                       const AdditionalFSCreateData& data,
                                       std::unique_ptr<FleTrackerForOperation>* tracker);
  FSFilePtr addFileWithContentsImpl(const boost::filesystem::path& path, bool conflictCopyRequested,
                                    const FpeNodeMetadata& metadata,
                                    std::unique_ptr<FleTrackerForOperation>& tracker,
                                    CheckableMutexLock& lock);
  FSFolderPtr addFolderImpl(const boost::filesystem::path& path, const FpeNodeMetadata& metadata,
                            std::unique_ptr<FleTrackerForOperation>& tracker, CheckableMutexLock& lock);
  // Replaces `metadata.name` by the first free conflict name in its parent.
  void createConflictCopyName(FpeNodeMetadata& metadata, boost::filesystem::path& path,
                              std::optional<std::uint64_t>& suffixNumber);
  void sendConflictFsChangeNotification(const std::string& oldName, const std::string& newName,
                                        ConflictResolutionAction::type resolution);
  // Tells the sync application that the item asked for at `path` was created at `creationPath`
  // under a conflict name, and counts the conflict.
  void reportCreatedUnderConflictName(const boost::filesystem::path& path,
                                      const boost::filesystem::path& creationPath,
                                      const FpeNodeMetadata& metadata,
                                      const std::optional<std::uint64_t>& suffixNumber);
  void setFpeFileSystemFlagsWithTx(const FpeNodeMetadata& metadata, const FSNodePtr& node);
  void setUploadingErrorWithTxIfIgnoredItem(const FpeNodeMetadata& metadata, const FSNodePtr& node);
  std::optional<FSNotifierItem> callCHIfNoFlePendingOrParentIsProblematic(
      const std::unique_ptr<FleTrackerForOperation>& tracker, const std::optional<InodeId>& inodeId,
      const std::optional<std::string>& systemId, CheckableMutexLock& lock);
  ItemCreatedResult alreadyExistingNode(const FSNodePtr& node, const FpeNodeMetadata& metadata,
                                        const std::unique_ptr<FleTrackerForOperation>& tracker,
                                        CheckableMutexLock& lock);
  void recordMfoTombstone(const std::string& path, bool markedForOffline);
  std::optional<bool> consumeMfoTombstone(const std::string& path);

  // --- Creation ---

  ItemCreatedResult itemCreatedImpl(const FpeNodeMetadata& metadata, const std::optional<InodeId>& mergeInode,
                                    const std::optional<std::uint64_t>& mergeContentVersion,
                                    PossibleMergeReason reason, CheckableMutexLock& lock);
  boost::filesystem::path checkItemToBeCreatedHasKnownParentAndGetFullItemPath(
      const FpeNodeMetadata& metadata);
  FSNodePtr maybeGetNodeIfExists(const FpeNodeMetadata& metadata);
  FSFilePtr maybeGetNodeIfExistsAndIsFile(const FpeNodeMetadata& metadata);
  void sendMetricForDeletionConflicted(const ItemType::type& type, const boost::filesystem::path& path,
                                       const std::optional<InodeId>& inodeId);

  // --- Creation merge checks and checksums ---

  bool isNonEmptyMaterializedReimportThatCanMergeWithPreviousNode(
      const FpeNodeMetadata& metadata, std::optional<InodeId>& inodeId,
      std::optional<std::uint64_t>& contentVersion, CheckableMutexLock& lock);
  bool isCreationThatCanMergeWithExistingNode(const FpeNodeMetadata& metadata,
                                              std::optional<InodeId>& inodeId,
                                              std::optional<std::uint64_t>& contentVersion,
                                              CheckableMutexLock& lock);
  bool isCreationThatCanMergeWithExistingNonEmptyFile(const FpeNodeMetadata& metadata,
                                                      std::optional<InodeId>& inodeId,
                                                      std::optional<std::uint64_t>& contentVersion,
                                                      CheckableMutexLock& lock);
  bool isCreationThatCanMergeWithExistingFolder(const FpeNodeMetadata& metadata,
                                                std::optional<InodeId>& inodeId);
  // Waits for the sync application with the lock released; an empty answer is no checksum.
  std::optional<std::string> getRemoteSHA1(InodeId inodeId, CheckableMutexLock& lock,
                                           const FpeNodeMetadata& metadata);
  bool compareChecksums(InodeId inodeId, CheckableMutexLock& lock, const FpeNodeMetadata& metadata);
  // Notes `file` as the node the creation may merge with and compares its checksum with the
  // remote one; `situation` opens the log line.
  bool compareChecksumsOfKnownFile(const FSFilePtr& file, const char* situation,
                                   const FpeNodeMetadata& metadata, std::optional<InodeId>& inodeId,
                                   std::optional<std::uint64_t>& contentVersion, CheckableMutexLock& lock);
  // Waits at most normalizedChecksumTimeout with the lock released; empty answers are absent.
  std::optional<std::string> requestNormalizedPackageChecksum(InodeId inodeId, CheckableMutexLock& lock);
  // How long a normalized-checksum request waits (20 seconds unless changed).
  void setNormalizedChecksumTimeout(std::chrono::milliseconds timeout);

  // --- Modification, rename and move ---

  // Refuses, before anything changes, a name that is not valid for the item (ITEM_NAME_NOT_VALID),
  // a parent that does not exist (ParentFolderNotFoundException), and a parent that is the item
  // itself or below it (ILLEGAL_PARENT).
  void renameChecks(const FpeNodeMetadata& metadata, bool isFile);
  void calculateRenameChanges(const FSNodePtr& node, const FpeNodeMetadata& metadata, bool& nameChanged,
                              bool& parentChanged, boost::filesystem::path& newPath);
  bool renameWithoutChecks(const FpeNodeMetadata& metadata, bool contentEdited, bool downloadIfNeeded,
                           CheckableMutexLock& lock);
  bool isRenameAllowed(const FpeNodeMetadata& metadata);
  bool isNameSame(const FSNodePtr& node, const FpeNodeMetadata& metadata);
  bool isParentSame(const FSNodePtr& node, const FpeNodeMetadata& metadata);
  void editFile(std::shared_ptr<MacFSFile> file, const FpeNodeMetadata& metadata, CheckableMutexLock& lock);
  bool handlePotentialContentVersionMismatch(const FSFilePtr& file, const FpeNodeMetadata& metadata,
                                             CheckableMutexLock& lock);
  void createConflictCopyForEditEdit(const FSFilePtr& file, const FpeNodeMetadata& metadata,
                                     std::chrono::sys_seconds createdAt, std::chrono::sys_seconds modifiedAt,
                                     CheckableMutexLock& lock);
  void incrementFSNodeAttribute(MacFSNode& node, std::uint32_t mask);

  // --- Deletion ---

  using BaseLocalDataManager::deleteNodeImpl;
  void deleteNodeImpl(std::shared_ptr<MacFSNode> node, CheckableMutexLock& lock, bool includeAncestors);
  void bookkeepingHelper(MacFSNode& node, OperationType::type type, CheckableMutexLock& lock,
                         bool includeAncestors, std::shared_ptr<MacFSFolder> parent);

  // --- Download results ---

  void downloadDataCallback(InodeId inodeId, TarnelDownloadError error, CheckableMutexLock& lock);
  // Runs on iconAndMenuUpdater.
  void updateIconOverlaysAndMenuAndSendToFpe(TarnelToFpeNodeMetadata& metadata,
                                             const boost::filesystem::path& sysPath);

 protected:
  MacLocalDataManagerUtils utils_;
  std::shared_ptr<FpeSender> fpeSender_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  DeleteTombstoneManager& deleteTombstoneManager_;
  std::shared_ptr<MacCounterMaintainer> counterMaintainer_;
  std::string conflictCopyNameSuffix_;
  IsMarkedForOffline& isMarkedForOffline_;
  FpeReuploadedItemsTracker& reuploadedItemsTracker_;
  ReimportTracker& reimportTracker_;
  std::atomic<bool> remoteWinsFolderMergingEnabled_{false};
  Mutex normalizedChecksumMutex_;
  std::unordered_map<std::int64_t, std::promise<std::string>> normalizedChecksumRequests_
      KIV_GUARDED_BY(normalizedChecksumMutex_);
  std::atomic<std::int64_t> nextNormalizedChecksumRequestId_{1};
  std::chrono::milliseconds normalizedChecksumTimeout_{std::chrono::seconds(20)};
  std::unordered_map<std::string, MfoTombstone> mfoTombstones_;
  TaskExecutor iconAndMenuUpdater_;

 private:
  // --- Steps of itemCreatedImpl, in the order it runs them, all with the engine lock held ---

  struct ItemCreation;
  // Refuses a parent that is not a folder and reports it to the exit signal, with the lock
  // released while the signal fires.
  void requireCreationParentIsFolder(const FpeNodeMetadata& metadata, CheckableMutexLock& lock);
  // Looks the merge candidate up again for a reimport or a mergeable creation; a request without
  // content merges with it at once, and then its result is returned.
  std::optional<ItemCreatedResult> mergeDatalessCreationWithCandidate(ItemCreation& creation,
                                                                      CheckableMutexLock& lock);
  // Creates the node, or applies the request to the item it already names; a result is returned
  // when the request ends with the existing item as it is.
  std::optional<ItemCreatedResult> createNodeOrUpdateExisting(ItemCreation& creation,
                                                              CheckableMutexLock& lock);
  std::optional<ItemCreatedResult> updateExistingFileForCreation(ItemCreation& creation,
                                                                 CheckableMutexLock& lock);
  // The request as an edit, rename or move of the existing item, from where the extension last
  // saw it (the creation record, or the item's place now when there is none).
  static FpeNodeMetadata creationAsModification(const ItemCreation& creation, const FSNodePtr& node);
  void updateCreationRowIfNotRenamed(const ItemCreation& creation, bool renamed);
  // Flags, ignored-item state and a remembered mark for offline of a newly created node.
  void recordCreatedNode(ItemCreation& creation);
  // Commits a new item's unit of work; true when its completion waits until the sync
  // application has processed the item's pending file-level events.
  bool commitCreationDeferringCompletionOnPendingEvents(ItemCreation& creation);
  ItemCreatedResult completeItemCreation(ItemCreation& creation, bool completionDeferred,
                                         CheckableMutexLock& lock);
};

}  // namespace kiv
