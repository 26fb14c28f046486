// The handler that the SyncToTarnel processor calls: passes every call on to the receiver,
// after bringing the names and paths of eight calls into the system's Unicode normalisation.
#pragma once

#include <memory>
#include <string>

#include "SyncToTarnel.h"
#include "tarnel/ipc/childlisting.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Puts one layer between the Thrift processor and the object that does the work. The layer
// implements the generated interface SyncToTarnelIf and holds a shared pointer to a receiver, so a
// call goes from processor to wrapper to receiver and its result comes back the same way. The text
// it normalises goes through doNormalizationOrThrowIpcExceptionOnError on the way in, so two
// spellings of one name reach the receiver as the same bytes. The same object is also a
// ChildListingSource, which gives folder listings a second route that hands the children to a
// sink.
class SyncToTarnelHandler;

// The text in normalisation form D (cut at its first NUL byte); FSOperationException with
// ITEM_NAME_NOT_VALID when the bytes are not UTF-8.
std::string doNormalizationOrThrowIpcExceptionOnError(const std::string& text);

// Takes no lock, keeps no state and does not consult the exit signal: calls are passed on for as
// long as the server runs. The receiver's results and exceptions pass through unchanged; a name
// that cannot be normalised fails the call before the receiver sees it.
class EngineIpcReceiverWrapper : public SyncToTarnelIf, public ChildListingSource, private NonCopyable {
 public:
  // The receiver is fixed here, as no method replaces it later; the wrapper becomes one of its
  // owners, so the receiver lives at least as long as the wrapper.
  explicit EngineIpcReceiverWrapper(std::shared_ptr<SyncToTarnelHandler> receiver);
  ~EngineIpcReceiverWrapper() override;

  void engineReady(const AppInfo& appInfo) override;
  // OnlineStatus::type is the form Thrift gives an enum: the values sit inside a struct that
  // scopes their names. The const on a parameter passed by value is not part of the signature, so
  // the override matches with or without it.
  void onlineStatus(const OnlineStatus::type onlineStatus) override;
  void syncingStatus(const SyncingStatus::type syncingStatus) override;
  void problemStatus(const ProblemStatus::type problemStatus) override;
  // data is file content, not a name, and a std::string carries its own length, so it may hold
  // zero bytes and bytes that are not UTF-8. Normalising it would damage the file and shift later
  // offsets: a composed é takes two bytes, its decomposed form three.
  void sendFileData(const int64_t requestId, const std::string& data, const int64_t offset) override;
  void sendFileDataAsync(const int64_t requestId, const std::string& data, const int64_t offset) override;
  void sendThumbnail(const int64_t itemInodeId, const CfThumbnailResponse& response) override;
  void sendContextMenu(const int64_t requestId,
                       const std::vector< ::kiv::CloudProviderContextMenuItem::type>& response) override;
  void sendItemState(const int64_t itemInodeId,
                     const std::vector< ::SyncIconOverlay::type>& response) override;
  void sendDeleteApprovalResponse(const int64_t itemInodeId,
                                  const ::DeleteFolderApproval::type response) override;
  void sendNormalizedPackageChecksum(const int64_t requestId, const std::string& checksum) override;
  void detachFolder(const int64_t itemInodeId) override;
  void reportDownloadError(const DownloadError& downloadError) override;
  void reportDownloadComplete(const int64_t requestId, const std::string& checksum) override;
  void checkForMFOContent(const int64_t inodeId) override;
  void eagerlyCacheIfNecessary(const int64_t inodeId, const std::string& cookie) override;
  void reportFolderFetched(const int64_t folderInodeId) override;
  void reportFolderFetchError(const FolderFetchError& folderFetchError) override;
  // Structs, strings and lists come back through a first parameter named _return, the Thrift
  // convention for C++; plain numbers and bools, as in reportUploadStarting, are returned
  // directly.
  void getOpenFileHandles(std::vector<OpenFileHandle>& _return) override;
  void reportFlesProcessed(const int64_t hwmStreamPosition) override;
  void reportDownloadStarting(const int64_t requestId) override;
  bool reportUploadStarting(const int64_t requestId, const int64_t itemInodeId) override;
  void reportUploadSucceeded(const int64_t requestId, const int64_t itemInodeId) override;
  void reportUploadProgress(const int64_t itemInodeId, const int64_t progress) override;
  // nodeMetadata is const, so its name is normalised on a copy and the receiver gets that copy.
  // The vpath inside the record is left as sent, so name and vpath may arrive in different forms.
  void createItem(::kiv::NodeMetadata& _return, const ::kiv::NodeMetadata& nodeMetadata,
                  const int64_t parentInodeId) override;
  void createItemCommitted(const int64_t itemInodeId) override;
  void reportFileLevelEventsCompleted(const std::vector<int64_t>& fles) override;
  void reportFileLevelEventSuccessfullyCompleted(const std::vector<int64_t>& fles) override;
  void clearCache(const int64_t inodeId) override;
  // With no return value, an exception is the one way a refusal reaches the caller, for example
  // NOT_EMPTY for a folder that still has children.
  void deleteItem(const int64_t itemInodeId) override;
  void editItem(::kiv::NodeMetadata& _return, const int64_t itemInodeId,
                const ::kiv::NodeMetadata& nodeMetadata) override;
  void copyFile(::kiv::NodeMetadata& _return, const int64_t fileInodeId,
                const std::string& destSysPath) override;
  void copyFileToTempStorage(FileCopyResult& _return, const int64_t fileInodeId,
                             const std::string& fallbackDestSysPath) override;
  // The new parent and new name come before the old ones, and neighbouring arguments share a type,
  // so the compiler will not notice a swap. With ids 5, 3, 4, item 5 goes from folder 4 to folder
  // 3. Both names must be valid, or the receiver is not called.
  void moveItem(::kiv::NodeMetadata& _return, const int64_t itemInodeId, const int64_t newParentInodeId,
                const int64_t oldParentInodeId, const std::string& newName,
                const std::string& oldName) override;
  void setItemMutability(::kiv::NodeMetadata& _return, const int64_t itemInodeId,
                         const bool isMutable) override;
  // The suffix is normalised as well as the name in the record, since both are text meant for a
  // file name.
  void readOnlyEditRecovery(const int64_t itemInodeId, const ::kiv::NodeMetadata& originalNodeMetadata,
                            const std::string& conflictCopyNameSuffix) override;
  void fpeReadOnlyEditRecovery(const int64_t itemInodeId,
                               const ::kiv::NodeMetadata& originalNodeMetadata) override;
  // All three texts are normalised before the receiver is called, so a bad moveAsideNameSuffix
  // fails the call even when both names are good.
  void forbiddenMoveRecovery(const int64_t itemInodeId, const int64_t newParentInodeId,
                             const int64_t oldParentInodeId, const std::string& newName,
                             const std::string& oldName, const std::string& moveAsideNameSuffix) override;
  // Unlike forbiddenMoveRecovery, this hands newName and oldName on byte for byte, so the receiver
  // cannot count on form D here.
  void fpeForbiddenMoveRecovery(const int64_t itemInodeId, const int64_t newParentInodeId,
                                const int64_t oldParentInodeId, const std::string& newName,
                                const std::string& oldName) override;
  void moveItemToConflictCopy(std::string& _return, const int64_t itemInodeId, const int64_t parentInodeId,
                              const std::string& oldName) override;
  void copyFileToConflictCopy(std::string& _return, const int64_t itemInodeId) override;
  // The path is normalised as one string, without splitting it. That keeps its components apart,
  // because the slash is ASCII and normalisation leaves ASCII unchanged.
  void getItemMetadataByPath(::kiv::NodeMetadata& _return, const std::string& vpath) override;
  void getItemMetadataByInode(::kiv::NodeMetadata& _return, const int64_t itemInodeId) override;
  // kivId is an identifier and goes through untouched; changing its bytes could make it differ
  // from the same id held elsewhere.
  int64_t resolveOrReserveInodeForKivId(const std::string& kivId, const ::ItemType::type itemType) override;
  void removeFromMsyncCollection(const int64_t folderInodeId) override;
  void pruneItem(PruneResult& _return, const int64_t itemInodeId, const int64_t pruneMarker,
                 const int64_t parentInodeId) override;
  void getPathByInode(std::string& _return, const int64_t itemInodeId) override;
  void getAncestorInodesByInode(std::vector<int64_t>& _return, const int64_t itemInodeId) override;
  // Composed and decomposed spellings of itemName reach the receiver as the same bytes, so both
  // ask for the same child.
  void getItemMetadataByParentInodeAndName(::kiv::NodeMetadata& _return, const int64_t parentInodeId,
                                           const std::string& itemName) override;
  void getAllSyncableChildItemMetadatasByParentInode(std::vector< ::kiv::NodeMetadata>& _return,
                                                     const int64_t parentInodeId) override;
  // In batches where the receiver answers so; otherwise its whole answer as one batch.
  void listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) override;
  int64_t getFileId(const int64_t itemInodeId) override;
  void setMarkForOffline(const int64_t folderInodeId, const bool state) override;
  bool getMarkForOffline(const int64_t itemInodeId) override;
  void enableMarkForOffline(const bool enable) override;
  void enableHideUnhide(const bool enable) override;
  void setContextMenuFeatureEnabled(const ContextMenuFeature::type feature, const bool enable) override;
  void enableReuploadDetection(const bool enable) override;
  void enableAggressiveReuploadDetection(const bool enable) override;
  void enableDeletionGapReuploadDetection(const bool enable) override;
  void enableSpotlightSearchIntegration(const bool enable) override;
  void enableMacKnownFolderRedirection(const bool enable) override;
  void claimKnownFolders(const int64_t parentFolderInodeId) override;
  void releaseKnownFolders() override;
  void evictItemFromSystemCache(const int64_t itemInodeId) override;
  void sendUserBlockedProcess(const std::string& processName) override;
  void sendServerBlockedProcesses(const std::vector<std::string>& processNames) override;
  void setBackgroundDownloadRequired(const int64_t fileInodeId, const bool state) override;
  void zipFolderContentsResponse(const int64_t zipRequestId, const ::ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(const int64_t unzipRequestId,
                            const ::ZipUnzipErrorReason::type unzipError) override;
  void itemIconStatusChanged(const std::string& vpath, const ::SyncIconOverlay::type newStatus,
                             const ::ProblemItemReason::type problemItemReason) override;
  void collabStateChanged(const int64_t itemInodeId) override;
  void enableDBMismatchDetection(const bool enable) override;
  void enableParentProcessLogging(const bool enable) override;
  void retryDownloadForItem(const int64_t itemInodeId, const ::DownloadReason::type downloadReason) override;
  void reportUnprocessedMovesAndRenames(const std::vector<int64_t>& itemInodeIds) override;
  void enableFpeRemoteWinsFolderMerging(const bool enable) override;
  void writeHiddenState(const int64_t itemInodeId, const bool newHiddenState) override;
  // std::vector<bool> packs its elements into bits, so code that handles the result cannot bind a
  // bool& to an element or take a bool pointer to its data.
  void getDirectHiddenStates(std::vector<bool>& _return, const std::vector<int64_t>& itemInodeIds) override;
  void getAllHiddenDescendants(std::vector<int64_t>& _return,
                               const std::vector<int64_t>& folderInodeIds) override;
  void maybeDoShellNotification(const int64_t itemInodeId) override;

 private:
  // Shared by the calls without a lock, so if the server runs calls on several threads, they reach
  // the receiver at the same time and it must do its own locking.
  std::shared_ptr<SyncToTarnelHandler> receiver_;
};

}  // namespace kiv
