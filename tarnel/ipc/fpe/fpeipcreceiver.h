// The engine's handler of the File Provider extension's FileProviderExtensionToTarnel calls:
// readiness, lookups, enumeration entry, item operations, preferences, metrics and known-folder
// redirection.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class AppOptions;
class DeleteTombstoneManager;
class EnumerationHandler;
class ExitSignal;
class FPEProcessManager;
class FileTreeManager;
class FpeCache;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeDomainBase;
class FpeFleFactory;
class FpeLocalDataManager;
class FpeSender;
class IpcSender;
class MacFpeNotifier;
class ReimportTracker;
class TaskExecutor;
class WorkingSetChangeTracker;

// Handlers never run concurrently with one another: the channel serves one call at a time.
// Each takes the engine-wide mutex for its work on the tree, the database, the tombstones and
// the paging state, and translates its failures for the extension. Every reference must
// outlive the receiver.
class FpeIpcReceiver : public virtual FileProviderExtensionToTarnelIf, private NonCopyable {
 public:
  FpeIpcReceiver(FpeCache& cache, std::shared_ptr<FpeLocalDataManager> localDataManager,
                 FileTreeManager& fileTreeManager, FpeFleFactory& fleFactory,
                 WorkingSetChangeTracker& workingSetChangeTracker,
                 DeleteTombstoneManager& deleteTombstoneManager, CheckableMutex& engineMutex,
                 std::shared_ptr<FpeSender> fpeSender, FpeDatabase& database,
                 FpeDataModificationHandler& dataModificationHandler, const AppOptions& options,
                 std::shared_ptr<MacFpeNotifier> notifier, IpcSender& ipcSender,
                 FPEProcessManager& processManager, EnumerationHandler& enumerationHandler,
                 ReimportTracker& reimportTracker, FpeDomainBase& domain, ExitSignal& exitSignal);
  // Stops the executor first.
  ~FpeIpcReceiver() override;

  // --- Readiness (fpeipcreceiverready.cpp) ---
  void fpeReady(const FpeReadyParams& readyParams) override;
  // The drive has registered the domain: a temporary directory that the extension announced
  // before, when the domain's own folders could not be known yet, is checked and taken now. Takes
  // the engine-wide mutex.
  void domainRegistered();

  // --- Lookups, anchors and enumeration entry (fpeipcreceiverlookups.cpp) ---
  std::int64_t getItemSyncAnchor(std::int64_t itemInodeId) override;
  std::int64_t getWorkingSetSyncAnchor() override;
  void enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest) override;
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest) override;
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest) override;
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& enumerationRequest) override;
  void getItem(TarnelToFpeNodeMetadata& _return, std::int64_t itemInodeId) override;
  void getItemByParentAndName(TarnelToFpeNodeMetadata& _return, std::int64_t parentInodeId,
                              const std::string& name) override;
  void registerEnumerator(const std::string& enumeratorIdentifier, std::int64_t itemInodeId) override;
  void unregisterEnumerator(const std::string& enumeratorIdentifier, std::int64_t itemInodeId) override;
  void getReservedInodeLookup(ReservedInodeLookup& _return, std::int64_t inodeId) override;

  // --- Item operations (fpeipcreceiveritemoperations.cpp) ---
  void fetchItemContentsAsync(std::int64_t inodeId) override;
  void importDidFinish() override;
  std::int64_t itemCreated(const FpeNodeMetadata& fpeNodeMetadata) override;
  void itemDeleted(std::int64_t inodeId, bool isRecursive) override;
  void itemModified(const FpeNodeMetadata& fpeNodeMetadata) override;
  std::int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override;
  std::int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override;
  void updateMaterializedSet(const std::vector<std::int64_t>& addedItemIds,
                             const std::vector<std::int64_t>& deletedItemIds,
                             bool enumeratedFromScratch) override;
  void performFpeAction(const std::vector<std::int64_t>& inodeIds,
                        CloudProviderContextMenuItem::type menuItem) override;
  void cancelDownload(std::int64_t inodeId) override;

  // --- Preferences, metrics and thumbnail-error sets (fpeipcreceiverpreferences.cpp) ---
  void setPreference(const std::string& preferenceKey, bool preferenceValue) override;
  bool getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet) override;
  void sendMetric(const MetricInfo& metricInfo) override;
  void sendMetricForNoSuchItem(std::int64_t inodeId, const std::string& moduleName) override;
  void sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                const std::string& moduleName) override;
  void sendTimeMetric(std::int64_t inodeId, std::int64_t duration, const std::string& metricName) override;
  void sendEnumerationPageCountMetric(std::int64_t inodeId, std::int64_t count) override;
  void setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                       const InodeIDsForErroredThumbnails& inodeIDs) override;
  void getFpeInodeIDsForThumbnailError(InodeIDsForErroredThumbnails& _return,
                                       ThumbnailStatusCode::type status) override;

  // --- Known-folder redirection (fpeipcreceiverknownfolders.cpp) ---
  void getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& _return) override;
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                    const std::string& preservedContentPath) override;

 private:
  // Readiness.
  void processBackingStoreIdentity(const FpeReadyParams& readyParams);
  void processTempStorageDir(const FpeReadyParams& readyParams);
  // Gives `path` to the domain when it lies in the domain's own temporary folders; engine mutex held.
  void takeTemporaryDirectory(const std::string& path,
                              const std::vector<boost::filesystem::path>& domainFolders);
  void handleFpeInstanceIdChange(const std::string& newInstanceId);
  void saveBackingStoreIdentity(const std::string& identity);

  // Lookups; engine mutex held.
  std::int64_t getItemSyncAnchorImpl(std::int64_t itemInodeId);

  // Known-folder redirection; the first three with the engine mutex held.
  std::optional<InodeId> claimedKnownFolderParentInodeId();
  bool resendRemoteDeleteReleaseIfPending();
  bool releaseKnownFoldersIfClaimedParentIsMissing();
  void setKnownFolderClaimActive(bool active);
  void clearKnownFolderParentIdentity();
  void reinjectKnownFolderRedirectionChildrenIntoWorkingSet();

  // Item operations: refuses a path relayed to the sync application that is not reached from
  // inside the domain's temporary directory without a symbolic link.
  void checkRelayedPath(const std::string& path) const;

  FpeCache& cache_;
  std::shared_ptr<FpeLocalDataManager> localDataManager_;
  FileTreeManager& fileTreeManager_;
  FpeFleFactory& fleFactory_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  DeleteTombstoneManager& deleteTombstoneManager_;
  CheckableMutex& engineMutex_;
  std::shared_ptr<FpeSender> fpeSender_;
  FpeDatabase& database_;
  FpeDataModificationHandler& dataModificationHandler_;
  std::shared_ptr<MacFpeNotifier> notifier_;
  IpcSender& ipcSender_;
  FPEProcessManager& processManager_;
  EnumerationHandler& enumerationHandler_;
  ReimportTracker& reimportTracker_;
  FpeDomainBase& domain_;
  ExitSignal& exitSignal_;
  const std::string productName_;
  const std::string companyName_;
  const std::uint64_t workingSetMaxItemCount_;
  bool instanceIdChangeSeen_ = false;  // engine mutex
  bool domainRegistered_ = false;      // engine mutex
  // Announced before the domain was registered; engine mutex.
  std::optional<std::string> pendingTemporaryDirectory_;
  // Declared last so that it is destroyed first.
  std::unique_ptr<TaskExecutor> executor_;
};

}  // namespace kiv
