// The extension's client of the engine (FileProviderExtensionToTarnel on "FpeToTarnel"): every
// call runs on the client's thread, and every failure comes back as an error the File Provider
// framework understands.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/clientipc.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExtensionToTarnel.h"

namespace kiv::extension {

// The engine's ITEM_NAME_IN_USE: a collision (-1001) with the record of the item holding the name.
class ErrorWithTarnelToFpeNodeMetadata : public FpeError {
 public:
  explicit ErrorWithTarnelToFpeNodeMetadata(std::optional<TarnelToFpeNodeMetadata> tarnelToFpeNodeMetadata);
  const std::optional<TarnelToFpeNodeMetadata>& tarnelToFpeNodeMetadata() const { return metadata_; }

 private:
  std::optional<TarnelToFpeNodeMetadata> metadata_;
};

// The engine's NEW_ITEM_NOT_FOUND_AND_MISSING_CONTENT: no such item (-1005).
class ErrorForNewItemNotFoundMissingContent : public FpeError {
 public:
  ErrorForNewItemNotFoundMissingContent();
};

// The engine's ITEM_EXISTS_RETRY_WITH_SHA1: a collision (-1001) to retry with the checksum.
class ErrorForMissingSha1InFpeNodeMetadata : public FpeError {
 public:
  ErrorForMissingSha1InFpeNodeMetadata();
};

// The user-info keys of the extension's no-such-item errors.
inline constexpr const char* kFailureReasonKey = "KIVFailureReason";
inline constexpr const char* kModuleNameKey = "KIVModuleName";
// The framework's key naming the missing item.
inline constexpr const char* kNonExistentItemIdentifierKey = "NSFileProviderErrorNonExistentItemIdentifier";

// -1005 with the failure reason and the module name, and the identifier when there is one.
FpeError makeNoSuchItemError(const std::optional<std::string>& itemIdentifier,
                             const std::string& failureReason, const std::string& moduleName);

// What an item operation names in its errors: the framework item's identifiers.
struct ItemIdentifiers {
  std::string itemIdentifier;
  std::string parentItemIdentifier;
};

class TarnelIPC : public ClientIPC<FileProviderExtensionToTarnelClient> {
 public:
  // Told of failures that are neither File Provider errors nor the engine's operation refusals.
  using ErrorHandler = std::function<void(const std::exception_ptr& error, const std::string& methodName)>;

  TarnelIPC(std::weak_ptr<ClientIPCDelegate> delegate, const std::string& domainDisplayName,
            ErrorHandler errorHandler = nullptr);

  // The one conversion of every engine failure. Never throws; returns the error to throw: the
  // failure itself when it is a File Provider error, or an FpeOperationException whose code is in
  // codesToSkipConversion; otherwise an FpeError (or one of the classes above).
  std::exception_ptr fpErrorFromIPCError(const std::exception_ptr& error, const std::string& methodName,
                                         const std::vector<FSErrorCode::type>& codesToSkipConversion = {});

  void fpeReady(const FpeReadyParams& readyParams);
  int64_t getItemSyncAnchor(int64_t itemInodeId);
  int64_t getWorkingSetSyncAnchor();
  void enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest);
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest);
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest);
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& enumerationRequest);
  TarnelToFpeNodeMetadata getItem(int64_t itemInodeId);
  ReservedInodeLookup getReservedInodeLookup(int64_t inodeId);
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                    const std::string& preservedContentPath);
  std::vector<UnsyncedKnownFolderItem> getUnsyncedKnownFolderItems();
  TarnelToFpeNodeMetadata getItemByParentAndName(int64_t parentInodeId, const std::string& name);
  void fetchItemContentsAsync(int64_t inodeId);
  void registerEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId);
  void unregisterEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId);
  int64_t itemCreated(const FpeNodeMetadata& fpeNodeMetadata, const ItemIdentifiers& item);
  void itemDeleted(int64_t inodeId, bool isRecursive);
  void itemModified(const FpeNodeMetadata& fpeNodeMetadata, const ItemIdentifiers& item);
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip);
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip);
  void updateMaterializedSet(const std::vector<int64_t>& addedItemIds,
                             const std::vector<int64_t>& deletedItemIds, bool enumeratedFromScratch);
  void performFpeAction(const std::vector<int64_t>& inodeIds, CloudProviderContextMenuItem::type menuItem);
  void setPreference(const std::string& preferenceKey, bool preferenceValue);
  bool getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet);
  void importDidFinish();
  void sendMetric(const MetricInfo& metricInfo);
  void sendMetricForNoSuchItem(int64_t inodeId, const std::string& moduleName);
  void cancelDownload(int64_t inodeId);
  void sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                const std::string& moduleName);
  void sendTimeMetric(int64_t inodeId, int64_t duration, const std::string& metricName);
  void sendEnumerationPageCountMetric(int64_t inodeId, int64_t count);
  void setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                       const InodeIDsForErroredThumbnails& inodeIDs);
  InodeIDsForErroredThumbnails getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status);

 private:
  // Runs the call; a failure is converted and thrown.
  template <class Block>
  auto perform(const std::string& methodName, const std::vector<FSErrorCode::type>& codes, Block&& block) {
    try {
      return performWithWrappedClient(std::forward<Block>(block));
    } catch (...) {
      std::rethrow_exception(fpErrorFromIPCError(std::current_exception(), methodName, codes));
    }
  }
  // The step after the conversion for the item operations: an engine refusal left unconverted
  // names the framework's item.
  template <class Block>
  auto performItemOperation(const std::string& methodName, const std::vector<FSErrorCode::type>& codes,
                            const ItemIdentifiers* item, Block&& block) {
    try {
      return perform(methodName, codes, std::forward<Block>(block));
    } catch (const FpeOperationException& e) {
      throw itemOperationError(e, methodName, item);
    }
  }
  FpeError itemOperationError(const FpeOperationException& e, const std::string& methodName,
                              const ItemIdentifiers* item) const;

  const ErrorHandler errorHandler_;
};

}  // namespace kiv::extension
