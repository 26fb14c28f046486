// The first stop of every call from the File Provider extension: refuses calls once the engine has
// begun to exit and otherwise hands them, unchanged, to the extension receiver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class ExitSignal;
class FileProviderExtensionToTarnelIf;

// After the exit signal every call logs "Tarnel is already shutting down, ignoring" and throws
// TarnelIsShuttingDownException: fpeReady declares it, the other two-way calls answer it as an
// application exception, one-way calls drop it. Before, every call reaches the receiver's method of
// the same name with the same arguments, and its result or exception comes back unchanged. Takes no
// lock. `exitSignal` must outlive the wrapper.
class FpeIpcReceiverWrapper : public virtual FileProviderExtensionToTarnelIf, private NonCopyable {
 public:
  FpeIpcReceiverWrapper(std::shared_ptr<FileProviderExtensionToTarnelIf> receiver, ExitSignal& exitSignal);

  void fpeReady(const FpeReadyParams& readyParams) override;
  int64_t getItemSyncAnchor(int64_t itemInodeId) override;
  int64_t getWorkingSetSyncAnchor() override;
  void enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest) override;
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest) override;
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest) override;
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& enumerationRequest) override;
  void getItem(TarnelToFpeNodeMetadata& _return, int64_t itemInodeId) override;
  void getItemByParentAndName(TarnelToFpeNodeMetadata& _return, int64_t parentInodeId,
                              const std::string& name) override;
  void fetchItemContentsAsync(int64_t inodeId) override;
  void registerEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId) override;
  void unregisterEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId) override;
  void importDidFinish() override;
  int64_t itemCreated(const FpeNodeMetadata& fpeNodeMetadata) override;
  void itemDeleted(int64_t inodeId, bool isRecursive) override;
  void itemModified(const FpeNodeMetadata& fpeNodeMetadata) override;
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override;
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override;
  void updateMaterializedSet(const std::vector<int64_t>& addedItemIds,
                             const std::vector<int64_t>& deletedItemIds, bool enumeratedFromScratch) override;
  void performFpeAction(const std::vector<int64_t>& inodeIds,
                        CloudProviderContextMenuItem::type menuItem) override;
  void setPreference(const std::string& preferenceKey, bool preferenceValue) override;
  bool getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet) override;
  void sendMetric(const MetricInfo& metricInfo) override;
  void sendMetricForNoSuchItem(int64_t inodeId, const std::string& moduleName) override;
  void sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                const std::string& moduleName) override;
  void sendTimeMetric(int64_t inodeId, int64_t duration, const std::string& metricName) override;
  void sendEnumerationPageCountMetric(int64_t inodeId, int64_t count) override;
  void cancelDownload(int64_t inodeId) override;
  void setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                       const InodeIDsForErroredThumbnails& inodeIDs) override;
  void getFpeInodeIDsForThumbnailError(InodeIDsForErroredThumbnails& _return,
                                       ThumbnailStatusCode::type status) override;
  void getReservedInodeLookup(ReservedInodeLookup& _return, int64_t inodeId) override;
  void getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& _return) override;
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                    const std::string& preservedContentPath) override;

  // Returns while the exit signal has not fired; throws TarnelIsShuttingDownException otherwise.
  void checkExitSignalTriggered();

 private:
  std::shared_ptr<FileProviderExtensionToTarnelIf> receiver_;
  ExitSignal& exitSignal_;
};

}  // namespace kiv
