// Answers the File Provider framework's item requests: lookup, creation, modification and
// deletion. Lookups and deletions are answered when the engine's call returns; creations and
// modifications wait in the registry of pending operations until the engine reports them done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProviderExt/asyncoperations.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/fileprovideritem.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/ipcmanager.h"
#include "platform/fileprovider/item.h"
#include "platform/foundation/progress.h"
#include "tarnel_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class PackageManager;

using ItemFields = kp::fileprovider::ItemFields;
// The framework's item: a template of a new or changed item, or one of ours.
using ItemHandle = std::shared_ptr<const kp::fileprovider::Item>;

// The four answers of a creation, a modification and a parked operation: the item, the fields
// still pending, whether contents must be fetched again, the error.
using ItemOperationCompletion =
    std::function<void(ItemHandle, ItemFields, bool shouldFetchContent, std::optional<FpeError>)>;
using ItemLookupCompletion = std::function<void(ItemHandle, std::optional<FpeError>)>;
using ItemDeletionCompletion = std::function<void(std::optional<FpeError>)>;

struct AsyncOperationInfo {
  ItemOperationCompletion completionHandler;
  std::shared_ptr<kp::Progress> progress;
  ItemFields stillPendingFields = 0;
};
using AsyncOperations = AsyncOperationRegistry<AsyncOperationInfo>;

// A base version for the log: both components' bytes in hexadecimal.
std::string describeVersion(const kp::fileprovider::ItemVersion& version);

// Called on the framework's threads and, for the engine's reports, on the global queue; holds no
// lock of its own: the registry's queue guards the parked operations. Each completion is called
// exactly once.
class ItemManager : public std::enable_shared_from_this<ItemManager> {
 public:
  // Contents, filename, parentItemIdentifier, creationDate, contentModificationDate and
  // fileSystemFlags.
  static constexpr ItemFields kSupportedItemFields = 455;
  // Filename, parentItemIdentifier and fileSystemFlags: the metadata the engine keeps.
  static constexpr ItemFields kEngineMetadataFields = 0x106;

  ItemManager(std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<FpeIdentifier> fpeIdentifier,
              std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
              std::shared_ptr<DomainManager> domainManager);
  ItemManager(const ItemManager&) = delete;
  ItemManager& operator=(const ItemManager&) = delete;

  void setPackageManager(std::shared_ptr<PackageManager> packageManager);
  AsyncOperations& asyncOperations() { return *asyncOperations_; }

  // Lookup. The completion runs before the call returns.
  std::shared_ptr<kp::Progress> item(const std::string& identifier, const ItemLookupCompletion& completion);
  std::shared_ptr<FileProviderItem> makeTrashFolderItem();
  void recordSpotlightSearchMetric(const std::string& metricName);

  std::shared_ptr<kp::Progress> createItem(const ItemHandle& itemTemplate, ItemFields fields,
                                           const std::optional<std::filesystem::path>& contents,
                                           kp::fileprovider::CreateItemOptions options,
                                           ItemOperationCompletion completion);
  std::shared_ptr<kp::Progress> modifyItem(const ItemHandle& item,
                                           const kp::fileprovider::ItemVersion& baseVersion,
                                           ItemFields changedFields,
                                           const std::optional<std::filesystem::path>& newContents,
                                           ItemOperationCompletion completion);
  // The completion runs before the call returns.
  std::shared_ptr<kp::Progress> deleteItem(const std::string& identifier,
                                           const kp::fileprovider::ItemVersion& baseVersion,
                                           kp::fileprovider::DeleteItemOptions options,
                                           const ItemDeletionCompletion& completion);

  // Sends the operation and parks its completion until the engine reports.
  void sendOperationIpcAndAddAsyncOperation(OperationType::type operationType,
                                            FpeNodeMetadata fpeNodeMetadata, const ItemHandle& item,
                                            ItemFields fields, ItemOperationCompletion completion,
                                            std::shared_ptr<kp::Progress> progress,
                                            std::shared_ptr<TarnelIPC> maybeTarnelIpc,
                                            bool deleteItemIfNotFoundInTarnel, bool forceHashCalculation);

  // The engine's reports; one for another instance of the extension is dropped.
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                bool shouldFetchContent, const std::string& fpeInstanceId);
  void reportOperationCompletedForItemNotFoundUsingInodeId(std::uint64_t inodeId,
                                                           const std::string& fpeInstanceId);
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& fpeInstanceId);
  void reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, std::int64_t progress);
  // At a reset: every parked operation completes once with `error`.
  void cancelAllPendingOperations(const FpeError& error);

  // The package manager's answers once the engine has zipped a package into contentPath.
  void reportPackageZipSucceeded(OperationType::type completionOperation, FpeNodeMetadata fpeNodeMetadata,
                                 const ItemHandle& item, ItemFields fields,
                                 std::shared_ptr<kp::Progress> progress, ItemOperationCompletion completion,
                                 const std::string& contentHash);
  void reportPackageZipFailed(const FpeNodeMetadata& fpeNodeMetadata, const ItemHandle& item,
                              const ItemOperationCompletion& completion);
  bool validatePackageZipPath(const std::string& path);

  // Moves the contents into the domain's temporary folder and records size, path and, for a
  // folder, the package type.
  void stageContentsFileForTarnel(const std::filesystem::path& contents, const kp::fileprovider::Item& item,
                                  FpeNodeMetadata& fpeNodeMetadata);
  std::filesystem::path moveFileToTempFolderAndGetNewPath(const std::filesystem::path& url);
  static ItemType::type itemType(const kp::fileprovider::Item& item);
  static void setFileSystemFlags(FpeNodeMetadata& fpeNodeMetadata, const kp::fileprovider::Item& item,
                                 ItemFields fields);

  // How often one creation is sent again with the checksum the engine asked for.
  static constexpr int kMaxChecksumRetries = 1;

 private:
  // The module of a no-such-item error: this class's source file and the operation's signature.
  static std::string moduleName(const char* signature);
  void createItemHelper(const ItemHandle& itemTemplate, ItemFields fields,
                        const std::optional<std::filesystem::path>& contents, bool mayAlreadyExist,
                        bool deletionConflicted, const std::shared_ptr<kp::Progress>& progress,
                        const ItemOperationCompletion& completion);
  void sendZipRequest(OperationType::type completionOperation, const FpeNodeMetadata& fpeNodeMetadata,
                      const ItemHandle& itemTemplate, ItemFields fields,
                      const std::shared_ptr<kp::Progress>& progress,
                      const ItemOperationCompletion& completion);
  void dispatch(OperationType::type operationType, FpeNodeMetadata fpeNodeMetadata, const ItemHandle& item,
                ItemFields fields, const ItemOperationCompletion& completion,
                const std::shared_ptr<kp::Progress>& progress, std::shared_ptr<TarnelIPC> maybeTarnelIpc,
                bool deleteItemIfNotFoundInTarnel, bool forceHashCalculation, int checksumRetries);
  std::optional<std::pair<AsyncOperationInfo, std::shared_ptr<FileProviderItem>>>
  removeOperationAndGetFileProviderItem(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata);
  std::shared_ptr<TarnelIPC> tarnelClient();
  std::shared_ptr<FileProviderItem> lookUpFromSearch(std::uint64_t inodeId, TarnelIPC& tarnelIpc);
  void sendSearchFallbackMetric(const std::map<std::string, std::string>& keyValuePairs);
  std::shared_ptr<FileProviderItem> makeItem(const TarnelToFpeNodeMetadata& metadata);
  // Whether an engine report names this instance; logs when it does not.
  bool isOwnInstance(const std::string& fpeInstanceId) const;
  // Answers a waiting operation whose item the engine does not have, with its metric.
  void completeAsNotFoundInTarnel(AsyncOperationInfo& info, const std::string& itemIdentifier,
                                  const char* signature);

  std::unique_ptr<AsyncOperations> asyncOperations_;
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FpeIdentifier> fpeIdentifier_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  std::shared_ptr<PackageManager> packageManager_;
  std::shared_ptr<DomainManager> domainManager_;
};

}  // namespace kiv::extension
