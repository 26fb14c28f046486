// The extension's principal class: one instance per domain, made by the extension host through
// the module's entry point. It builds every manager of the extension in a fixed order, brings up
// the links to the engine and to the sync application before it is handed out, answers the
// framework's requests through those managers, and routes the peers' pushes to the manager that
// owns their state. A reset (invalidate, or a client's stream that ended) fails all waiting work
// with "server unreachable" and gives the instance a new identity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/Services/fileprovidermanagerprotocol.h"
#include "FileProviderExt/Services/searchenumerator.h"
#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/Services/thumbnailmanager.h"
#include "FileProviderExt/clientipc.h"
#include "FileProviderExt/enginetofpeservice.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/itemmanager.h"
#include "FileProviderExt/marmoipchandler.h"
#include "FileProviderExt/tarneltofpeservice.h"
#include "platform/fileprovider/extension.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

class ContentFetcher;
class DomainManager;
class EnumeratorManager;
class FileProviderItemFactory;
class FpeIdentifier;
class GlobalProgressObserver;
class IPCManager;
class IWorkManager;
class MaterializedSetEnumeratorObserver;
class PackageManager;
class TarnelIPC;

// Called from the framework's threads and, for the peers' pushes, from the global queue, several
// at once. Every manager is made by make() and kept, unchanged, for the instance's life; each
// serialises its own state. Every completion handed in is called exactly once.
class FileProviderExtension final : public kp::fileprovider::ReplicatedExtension,
                                    public kp::fileprovider::CustomAction,
                                    public kp::fileprovider::UserInteractionSuppressing,
                                    public kp::fileprovider::ServiceSupporting,
                                    public kp::fileprovider::Searching,
                                    public kp::fileprovider::Thumbnailing,
                                    public TarnelToFpeDelegate,
                                    public EngineToFpeDelegate,
                                    public MarmoToFpeDelegate,
                                    public ClientIPCDelegate,
                                    public std::enable_shared_from_this<FileProviderExtension> {
 public:
  using Error = kp::fileprovider::Error;

  // The instance for `domain`, connected to its peers. `manager` is the domain's File Provider
  // manager: without one the process ends with a report on standard error, before any server
  // starts. `framework` gives the materialized-items enumerator and the global progress; without
  // it the observers of both stay idle.
  static std::shared_ptr<FileProviderExtension> make(
      const kp::fileprovider::Domain& domain, std::shared_ptr<kp::fileprovider::Manager> manager,
      std::shared_ptr<FileProviderManagerProtocol> framework = nullptr);
  // Shuts the maker's logger down; the system invalidates the instance before it lets it go.
  ~FileProviderExtension() override;
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  // The framework's requests.
  void invalidate() override;
  std::shared_ptr<kp::Progress> item(const kp::fileprovider::ItemIdentifier& identifier,
                                     const kp::fileprovider::Request& request,
                                     LookupCompletion completion) override;
  std::shared_ptr<kp::Progress> fetchContents(
      const kp::fileprovider::ItemIdentifier& identifier,
      const std::optional<kp::fileprovider::ItemVersion>& requestedVersion,
      const kp::fileprovider::Request& request, FetchCompletion completion) override;
  std::shared_ptr<kp::Progress> createItem(kp::fileprovider::ItemPtr itemTemplate,
                                           kp::fileprovider::ItemFields fields,
                                           const std::optional<std::filesystem::path>& contents,
                                           kp::fileprovider::CreateItemOptions options,
                                           const kp::fileprovider::Request& request,
                                           ItemCompletion completion) override;
  std::shared_ptr<kp::Progress> modifyItem(kp::fileprovider::ItemPtr item,
                                           const kp::fileprovider::ItemVersion& baseVersion,
                                           kp::fileprovider::ItemFields changedFields,
                                           const std::optional<std::filesystem::path>& newContents,
                                           kp::fileprovider::ModifyItemOptions options,
                                           const kp::fileprovider::Request& request,
                                           ItemCompletion completion) override;
  std::shared_ptr<kp::Progress> deleteItem(const kp::fileprovider::ItemIdentifier& identifier,
                                           const kp::fileprovider::ItemVersion& baseVersion,
                                           kp::fileprovider::DeleteItemOptions options,
                                           const kp::fileprovider::Request& request,
                                           DeletionCompletion completion) override;
  std::shared_ptr<kp::fileprovider::Enumerator> enumerator(const kp::fileprovider::ItemIdentifier& container,
                                                           const kp::fileprovider::Request& request,
                                                           std::optional<Error>& error) override;
  void importDidFinish(std::function<void()> completion) override;
  void materializedItemsDidChange(std::function<void()> completion) override;
  // Blocks until the engine answers; the completion has run when the progress is returned.
  std::shared_ptr<kp::Progress> performAction(
      const std::string& actionIdentifier,
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers,
      std::function<void(std::optional<Error>)> completion) override;
  // Suppression identifiers are boolean engine preferences under their own names. Blocking.
  bool isInteractionSuppressed(const std::string& identifier) override;
  void setInteractionSuppressed(bool suppression, const std::string& identifier) override;
  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, ThumbnailSize requestedSize,
      const ThumbnailManager::PerThumbnailCompletion& perThumbnail,
      const ThumbnailManager::ThumbnailsCompletion& completion);
  // The framework's thumbnail request, answered through the thumbnail manager.
  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, double width, double height,
      kp::fileprovider::Thumbnailing::PerThumbnailCompletion perThumbnailCompletion,
      std::function<void(std::optional<Error>)> completion) override;
  // A search enumerator when the engine's Spotlight switch is on, else the unsupported one.
  std::shared_ptr<kp::fileprovider::SearchEnumerator> searchEnumerator(
      const kp::fileprovider::StringSearchRequest& request, std::optional<Error>& error) override;
  // For tests: how long a search waits before it is sent, and for its answer.
  void setSearchTimings(std::chrono::nanoseconds debounce, std::chrono::nanoseconds timeout);
  std::shared_ptr<kp::Progress> supportedServiceSources(
      const kp::fileprovider::ItemIdentifier& itemIdentifier, ServiceSourcesCompletion completion) override;

  // The engine's pushes (TarnelToFpeDelegate).
  void reportFetchItemContentsError(int64_t inodeId, FetchItemContentsError::type errorCode) override;
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                       const std::string& sysPath) override;
  void reportFetchItemContentsProgress(int64_t inodeId, int64_t bytesCompleted, int64_t totalBytes) override;
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata, bool shouldFetchContent,
                                const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t inodeId,
                                                           const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& fpeInstanceId) override;
  void zipFolderContentsResponse(int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(int64_t unzipRequestId, ZipUnzipErrorReason::type errorCode) override;
  void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse) override;
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportWorkingSetChangeEnumerationResponse(
      const ChangeEnumerationResponse& enumerationResponse) override;
  void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                    EnumerationError::type errorCode) override;
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                        EnumerationError::type errorCode) override;
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void setFPEBlockedProcesses(const std::vector<std::string>& processNames) override;
  void reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, int64_t progress) override;
  void setSpotlightSearchIntegrationEnabled(bool enabled) override;
  void setMacKnownFolderRedirectionEnabled(bool enabled) override;
  void claimKnownFolders(int64_t parentFolderInodeId) override;
  void releaseKnownFolders() override;

  // The sync application's answers (EngineToFpeDelegate).
  void returnSearch(int32_t requestId, const ResolvedSearchResults& searchResults) override;
  void returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) override;
  void returnThumbnail(const std::string& requestID, const FileInfo& itemID, int64_t size,
                       const ThumbnailResponse& thumbnail) override;

  // The Marmo test channel's requests (MarmoToFpeDelegate).
  std::shared_ptr<kp::Progress> getFileProviderItem(const kp::fileprovider::ItemIdentifier& identifier,
                                                    const kp::fileprovider::Request& request,
                                                    LookupCompletion completion) override;
  // None for a negative inode.
  std::optional<ThumbnailResponse> thumbnailResponse(std::int64_t inodeId) override;
  // The engine's record of an inode; none, logged, when the engine cannot give it.
  std::optional<TarnelToFpeNodeMetadata> getTarnelToFpeNodeMetadata(std::uint64_t inodeId) override;
  // fetchThumbnails above, with no size.
  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers,
      const MarmoToFpeDelegate::PerThumbnailCompletion& perThumbnailCompletionHandler,
      const MarmoToFpeDelegate::ThumbnailsCompletion& completionHandler) override;

  // A client's stream ended: the links are dropped, the servers stay (ClientIPCDelegate).
  void streamEnded() override;

  const kp::fileprovider::Domain& domain() const { return domain_; }
  // This instance's identity, read whole.
  std::string identifier() const;
  const std::shared_ptr<IPCManager>& ipcManager() const { return ipcManager_; }
  const std::shared_ptr<ItemManager>& itemManager() const { return itemManager_; }
  const std::shared_ptr<ContentFetcher>& contentFetcher() const { return contentFetcher_; }
  const std::shared_ptr<PackageManager>& packageManager() const { return packageManager_; }
  const std::shared_ptr<MaterializedSetEnumeratorObserver>& materializedSetEnumeratorObserver() const {
    return materializedSetEnumeratorObserver_;
  }
  const std::shared_ptr<GlobalProgressObserver>& globalProgressObserver() const {
    return globalProgressObserver_;
  }
  const std::shared_ptr<GlobalProgressObserver>& downloadGlobalProgressObserver() const {
    return downloadGlobalProgressObserver_;
  }
  std::string description() const;
  // The domain as the log lines name it.
  static std::string describeDomain(const kp::fileprovider::Domain& domain);

  // The custom actions that accept several items: the bundle identifier followed by each suffix.
  static std::vector<std::string> multiItemActions(const std::string& bundleIdentifier);

 private:
  FileProviderExtension(const kp::fileprovider::Domain& domain,
                        std::shared_ptr<kp::fileprovider::Manager> manager,
                        std::shared_ptr<FileProviderManagerProtocol> framework);
  // Fills the IPC manager's delegate slots and connects the links.
  void connect();
  void resetState(bool shutdownIpcServers);
  // The connected engine client; throws the IPC manager's -1004 when none can be had.
  std::shared_ptr<TarnelIPC> tarnelClient();
  bool performActionForInodeIds(const std::vector<int64_t>& inodeIds, const std::string& actionIdentifier);
  // Runs `deliver` on the enumerator manager's queue unless the domain is disconnected.
  template <class Deliver>
  void enumerationRule(const char* call, Deliver&& deliver);
  // Tells the upload observer when no create or modify waits for the engine any more.
  void uploadsDrainedCheck();
  // False, logged, for a negative value that the managers count unsigned.
  static bool nonNegative(const char* call, const char* what, int64_t value);

  // One field per part of the extension; each is set once, by the constructor.
  const kp::fileprovider::Domain domain_;
  std::shared_ptr<FpeIdentifier> fpeIdentifier_;
  std::shared_ptr<EnumeratorManager> enumeratorManager_;
  std::shared_ptr<ContentFetcher> contentFetcher_;
  std::shared_ptr<ItemManager> itemManager_;
  std::shared_ptr<PackageManager> packageManager_;
  std::shared_ptr<IPCManager> ipcManager_;
  std::shared_ptr<IWorkManager> iWorkManager_;
  std::shared_ptr<OfficeManager> officeManager_;
  std::shared_ptr<ServicesManager> servicesManager_;
  std::shared_ptr<ThumbnailManager> thumbnailManager_;
  std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  std::shared_ptr<MaterializedSetEnumeratorObserver> materializedSetEnumeratorObserver_;
  std::shared_ptr<GlobalProgressObserver> globalProgressObserver_;
  std::shared_ptr<GlobalProgressObserver> downloadGlobalProgressObserver_;
  std::shared_ptr<MarmoManager> marmoManager_;
  std::shared_ptr<DomainManager> domainManager_;
  std::atomic<std::uint64_t> searchDebounceNanoseconds_{KivSearchEnumerator::kDebounceIntervalNanoseconds};
  std::atomic<std::uint64_t> searchTimeoutNanoseconds_{KivSearchEnumerator::kInitialSearchTimeoutNanoseconds};
  // Keeps two resets (a stream's end and the system's invalidation) from interleaving.
  Mutex resetMutex_;
};

}  // namespace kiv::extension
