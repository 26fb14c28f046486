/*
 * Passes every call on to one shared SyncToTarnelHandler, so that the calls that normalize item
 * names or paths do so before the handler sees them. Such text goes through
 * doNormalizationOrThrowIpcExceptionOnError, which returns the normalized form or throws, in which
 * case the handler is not called. Results come back as return values or through the _return
 * parameters, which the handler fills directly. Nothing is locked or caught here, so the handler
 * does its own locking and its exceptions reach the caller unchanged. Listing children is the one
 * call that chooses between two ways of asking the handler.
 */
#include "tarnel/ipc/engineipcreceiverwrapper.h"

#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/runtime/pathutils.h"

namespace kiv {

// Has two ways to fail, a NUL byte in the text and a normalization that yields no value, and both
// leave the optional empty. They meet in one check, so the caller sees ITEM_NAME_NOT_VALID for
// either and cannot tell them apart. An empty text holds no NUL and is left to the normalization
// to judge.
std::string doNormalizationOrThrowIpcExceptionOnError(const std::string& text) {
  // A NUL byte would end the name early wherever the system reads it as a C string, so that the
  // call reached another item than the one named: refused, never cut short.
  std::optional<std::string> normalized;
  // A std::string knows its own length, so the search covers the whole text: for the three bytes
  // a, NUL, b it finds position 1 and the normalization is skipped.
  if (text.find('\0') == std::string::npos) {
    normalized = pathutils::applySysNormalizationIfNecessary(text);
  }
  if (!normalized) {
    throw util::ipc::IpcFSException(FSErrorCode::ITEM_NAME_NOT_VALID);
  }
  // The move is needed because *normalized is a part of the optional and not a local variable of
  // its own; a plain return would copy the string.
  return std::move(*normalized);
}

// Takes a share in the handler's ownership, so the handler lives at least as long as this object.
// The pointer must not be null, since the methods use it without a check.
EngineIpcReceiverWrapper::EngineIpcReceiverWrapper(std::shared_ptr<SyncToTarnelHandler> receiver)
    : receiver_(std::move(receiver)) {}

// Gives up this object's share of the handler, which lives on if someone else still holds one.
EngineIpcReceiverWrapper::~EngineIpcReceiverWrapper() = default;

void EngineIpcReceiverWrapper::engineReady(const AppInfo& appInfo) {
  receiver_->engineReady(appInfo);
}

void EngineIpcReceiverWrapper::onlineStatus(const OnlineStatus::type onlineStatus) {
  receiver_->onlineStatus(onlineStatus);
}

void EngineIpcReceiverWrapper::syncingStatus(const SyncingStatus::type syncingStatus) {
  receiver_->syncingStatus(syncingStatus);
}

void EngineIpcReceiverWrapper::problemStatus(const ProblemStatus::type problemStatus) {
  receiver_->problemStatus(problemStatus);
}

// The data is file content, not a name: it may rightly hold NUL bytes and must arrive byte for
// byte, so it must not go through the normalization. It is passed by reference, and no copy of the
// block is made here.
void EngineIpcReceiverWrapper::sendFileData(const int64_t requestId, const std::string& data,
                                            const int64_t offset) {
  receiver_->sendFileData(requestId, data, offset);
}

// No thread or queue is involved at this level: the call returns when the handler's method does,
// and whatever is asynchronous about it lies in the handler.
void EngineIpcReceiverWrapper::sendFileDataAsync(const int64_t requestId, const std::string& data,
                                                 const int64_t offset) {
  receiver_->sendFileDataAsync(requestId, data, offset);
}

void EngineIpcReceiverWrapper::sendThumbnail(const int64_t itemInodeId, const CfThumbnailResponse& response) {
  receiver_->sendThumbnail(itemInodeId, response);
}

void EngineIpcReceiverWrapper::sendContextMenu(
    const int64_t requestId, const std::vector< ::kiv::CloudProviderContextMenuItem::type>& response) {
  receiver_->sendContextMenu(requestId, response);
}

void EngineIpcReceiverWrapper::sendItemState(const int64_t itemInodeId,
                                             const std::vector< ::SyncIconOverlay::type>& response) {
  receiver_->sendItemState(itemInodeId, response);
}

void EngineIpcReceiverWrapper::sendDeleteApprovalResponse(const int64_t itemInodeId,
                                                          const ::DeleteFolderApproval::type response) {
  receiver_->sendDeleteApprovalResponse(itemInodeId, response);
}

// The checksum is passed on as it came, since normalizing it as a name could change the value to
// be compared.
void EngineIpcReceiverWrapper::sendNormalizedPackageChecksum(const int64_t requestId,
                                                             const std::string& checksum) {
  receiver_->sendNormalizedPackageChecksum(requestId, checksum);
}

void EngineIpcReceiverWrapper::detachFolder(const int64_t itemInodeId) {
  receiver_->detachFolder(itemInodeId);
}

void EngineIpcReceiverWrapper::reportDownloadError(const DownloadError& downloadError) {
  receiver_->reportDownloadError(downloadError);
}

void EngineIpcReceiverWrapper::reportDownloadComplete(const int64_t requestId, const std::string& checksum) {
  receiver_->reportDownloadComplete(requestId, checksum);
}

void EngineIpcReceiverWrapper::checkForMFOContent(const int64_t inodeId) {
  receiver_->checkForMFOContent(inodeId);
}

// The cookie is handed on untouched, as it is not an item name.
void EngineIpcReceiverWrapper::eagerlyCacheIfNecessary(const int64_t inodeId, const std::string& cookie) {
  receiver_->eagerlyCacheIfNecessary(inodeId, cookie);
}

void EngineIpcReceiverWrapper::reportFolderFetched(const int64_t folderInodeId) {
  receiver_->reportFolderFetched(folderInodeId);
}

void EngineIpcReceiverWrapper::reportFolderFetchError(const FolderFetchError& folderFetchError) {
  receiver_->reportFolderFetchError(folderFetchError);
}

// The handler writes straight into the caller's vector, which is not cleared here first.
void EngineIpcReceiverWrapper::getOpenFileHandles(std::vector<OpenFileHandle>& _return) {
  receiver_->getOpenFileHandles(_return);
}

// A negative position is not refused here. The base receiver accepts it and then removes nothing.
void EngineIpcReceiverWrapper::reportFlesProcessed(const int64_t hwmStreamPosition) {
  receiver_->reportFlesProcessed(hwmStreamPosition);
}

void EngineIpcReceiverWrapper::reportDownloadStarting(const int64_t requestId) {
  receiver_->reportDownloadStarting(requestId);
}

// The answer is the handler's own. Callers of the base receiver get true even if its bookkeeping
// failed, so the result does not tell whether the upload was recorded.
bool EngineIpcReceiverWrapper::reportUploadStarting(const int64_t requestId, const int64_t itemInodeId) {
  return receiver_->reportUploadStarting(requestId, itemInodeId);
}

void EngineIpcReceiverWrapper::reportUploadSucceeded(const int64_t requestId, const int64_t itemInodeId) {
  receiver_->reportUploadSucceeded(requestId, itemInodeId);
}

void EngineIpcReceiverWrapper::reportUploadProgress(const int64_t itemInodeId, const int64_t progress) {
  receiver_->reportUploadProgress(itemInodeId, progress);
}

// The incoming metadata is const, so it is copied and only the name is replaced; the other fields
// reach the handler as sent. If the name is refused, the handler is not called and _return stays
// as it was.
void EngineIpcReceiverWrapper::createItem(::kiv::NodeMetadata& _return,
                                          const ::kiv::NodeMetadata& nodeMetadata,
                                          const int64_t parentInodeId) {
  NodeMetadata normalizedNodeMetadata = nodeMetadata;
  normalizedNodeMetadata.name = doNormalizationOrThrowIpcExceptionOnError(nodeMetadata.name);
  receiver_->createItem(_return, normalizedNodeMetadata, parentInodeId);
}

void EngineIpcReceiverWrapper::createItemCommitted(const int64_t itemInodeId) {
  receiver_->createItemCommitted(itemInodeId);
}

void EngineIpcReceiverWrapper::reportFileLevelEventsCompleted(const std::vector<int64_t>& fles) {
  receiver_->reportFileLevelEventsCompleted(fles);
}

void EngineIpcReceiverWrapper::reportFileLevelEventSuccessfullyCompleted(const std::vector<int64_t>& fles) {
  receiver_->reportFileLevelEventSuccessfullyCompleted(fles);
}

void EngineIpcReceiverWrapper::clearCache(const int64_t inodeId) {
  receiver_->clearCache(inodeId);
}

void EngineIpcReceiverWrapper::deleteItem(const int64_t itemInodeId) {
  receiver_->deleteItem(itemInodeId);
}

// The name is normalized whatever the edit is about, so metadata with an unacceptable name fails
// the whole edit, even if another field was the one meant to change.
void EngineIpcReceiverWrapper::editItem(::kiv::NodeMetadata& _return, const int64_t itemInodeId,
                                        const ::kiv::NodeMetadata& nodeMetadata) {
  NodeMetadata normalizedNodeMetadata = nodeMetadata;
  normalizedNodeMetadata.name = doNormalizationOrThrowIpcExceptionOnError(nodeMetadata.name);
  receiver_->editItem(_return, itemInodeId, normalizedNodeMetadata);
}

// The destination is a system path and goes to the handler exactly as given.
void EngineIpcReceiverWrapper::copyFile(::kiv::NodeMetadata& _return, const int64_t fileInodeId,
                                        const std::string& destSysPath) {
  receiver_->copyFile(_return, fileInodeId, destSysPath);
}

void EngineIpcReceiverWrapper::copyFileToTempStorage(FileCopyResult& _return, const int64_t fileInodeId,
                                                     const std::string& fallbackDestSysPath) {
  receiver_->copyFileToTempStorage(_return, fileInodeId, fallbackDestSysPath);
}

// The order of the ids is easy to get wrong: the new parent comes before the old one, as the new
// name comes before the old name. Both pairs have the same type, so the compiler would not notice
// a swap.
void EngineIpcReceiverWrapper::moveItem(::kiv::NodeMetadata& _return, const int64_t itemInodeId,
                                        const int64_t newParentInodeId, const int64_t oldParentInodeId,
                                        const std::string& newName, const std::string& oldName) {
  const std::string normalizedNewName = doNormalizationOrThrowIpcExceptionOnError(newName);
  // The old name is treated like the new one, so that the handler gets both in the same form. Both
  // are done before the handler is called, so a bad old name stops the move although the new name
  // is fine.
  const std::string normalizedOldName = doNormalizationOrThrowIpcExceptionOnError(oldName);
  receiver_->moveItem(_return, itemInodeId, newParentInodeId, oldParentInodeId, normalizedNewName,
                      normalizedOldName);
}

void EngineIpcReceiverWrapper::setItemMutability(::kiv::NodeMetadata& _return, const int64_t itemInodeId,
                                                 const bool isMutable) {
  receiver_->setItemMutability(_return, itemInodeId, isMutable);
}

// Works on a copy of the metadata, as createItem does, and normalizes the suffix separately. The
// two are not joined here, so the handler receives the name and the suffix as two normalized
// texts, and either one being refused prevents the recovery from starting.
void EngineIpcReceiverWrapper::readOnlyEditRecovery(const int64_t itemInodeId,
                                                    const ::kiv::NodeMetadata& originalNodeMetadata,
                                                    const std::string& conflictCopyNameSuffix) {
  NodeMetadata normalizedOriginalNodeMetadata = originalNodeMetadata;
  normalizedOriginalNodeMetadata.name = doNormalizationOrThrowIpcExceptionOnError(originalNodeMetadata.name);
  const std::string normalizedConflictCopyNameSuffix =
      doNormalizationOrThrowIpcExceptionOnError(conflictCopyNameSuffix);
  receiver_->readOnlyEditRecovery(itemInodeId, normalizedOriginalNodeMetadata,
                                  normalizedConflictCopyNameSuffix);
}

// Takes no suffix and makes no copy: the handler gets the caller's metadata as sent, its name
// included.
void EngineIpcReceiverWrapper::fpeReadOnlyEditRecovery(const int64_t itemInodeId,
                                                       const ::kiv::NodeMetadata& originalNodeMetadata) {
  receiver_->fpeReadOnlyEditRecovery(itemInodeId, originalNodeMetadata);
}

// Three texts are normalized before the handler is called, so a refused suffix is reported before
// anything has been moved. The parents come in the order new, old, as in moveItem.
void EngineIpcReceiverWrapper::forbiddenMoveRecovery(const int64_t itemInodeId,
                                                     const int64_t newParentInodeId,
                                                     const int64_t oldParentInodeId,
                                                     const std::string& newName, const std::string& oldName,
                                                     const std::string& moveAsideNameSuffix) {
  const std::string normalizedNewName = doNormalizationOrThrowIpcExceptionOnError(newName);
  const std::string normalizedOldName = doNormalizationOrThrowIpcExceptionOnError(oldName);
  const std::string normalizedMoveAsideNameSuffix =
      doNormalizationOrThrowIpcExceptionOnError(moveAsideNameSuffix);
  receiver_->forbiddenMoveRecovery(itemInodeId, newParentInodeId, oldParentInodeId, normalizedNewName,
                                   normalizedOldName, normalizedMoveAsideNameSuffix);
}

// The variant without a move-aside suffix; both names go to the handler as sent.
void EngineIpcReceiverWrapper::fpeForbiddenMoveRecovery(const int64_t itemInodeId,
                                                        const int64_t newParentInodeId,
                                                        const int64_t oldParentInodeId,
                                                        const std::string& newName,
                                                        const std::string& oldName) {
  receiver_->fpeForbiddenMoveRecovery(itemInodeId, newParentInodeId, oldParentInodeId, newName, oldName);
}

// The handler puts its result in _return as a plain string, and the old name is forwarded
// unchanged.
void EngineIpcReceiverWrapper::moveItemToConflictCopy(std::string& _return, const int64_t itemInodeId,
                                                      const int64_t parentInodeId,
                                                      const std::string& oldName) {
  receiver_->moveItemToConflictCopy(_return, itemInodeId, parentInodeId, oldName);
}

void EngineIpcReceiverWrapper::copyFileToConflictCopy(std::string& _return, const int64_t itemInodeId) {
  receiver_->copyFileToConflictCopy(_return, itemInodeId);
}

// The path is normalized in one go and not name by name, so a NUL byte anywhere in it refuses the
// whole lookup.
void EngineIpcReceiverWrapper::getItemMetadataByPath(::kiv::NodeMetadata& _return, const std::string& vpath) {
  const std::string normalizedVpath = doNormalizationOrThrowIpcExceptionOnError(vpath);
  receiver_->getItemMetadataByPath(_return, normalizedVpath);
}

// The item is named by number alone, so this lookup has no text to normalize and cannot fail for a
// bad name at this level.
void EngineIpcReceiverWrapper::getItemMetadataByInode(::kiv::NodeMetadata& _return,
                                                      const int64_t itemInodeId) {
  receiver_->getItemMetadataByInode(_return, itemInodeId);
}

// The id is passed on byte for byte: it is an identifier, and normalizing it like a name could
// make it a different one.
int64_t EngineIpcReceiverWrapper::resolveOrReserveInodeForKivId(const std::string& kivId,
                                                                const ::ItemType::type itemType) {
  return receiver_->resolveOrReserveInodeForKivId(kivId, itemType);
}

void EngineIpcReceiverWrapper::removeFromMsyncCollection(const int64_t folderInodeId) {
  receiver_->removeFromMsyncCollection(folderInodeId);
}

// The marker and the parent are both 64-bit integers, with the marker first, so a swapped pair
// would compile without a warning.
void EngineIpcReceiverWrapper::pruneItem(PruneResult& _return, const int64_t itemInodeId,
                                         const int64_t pruneMarker, const int64_t parentInodeId) {
  receiver_->pruneItem(_return, itemInodeId, pruneMarker, parentInodeId);
}

void EngineIpcReceiverWrapper::getPathByInode(std::string& _return, const int64_t itemInodeId) {
  receiver_->getPathByInode(_return, itemInodeId);
}

void EngineIpcReceiverWrapper::getAncestorInodesByInode(std::vector<int64_t>& _return,
                                                        const int64_t itemInodeId) {
  receiver_->getAncestorInodesByInode(_return, itemInodeId);
}

// The name is normalized before the lookup, so that it reaches the handler in the same form as the
// names that createItem and moveItem pass on.
void EngineIpcReceiverWrapper::getItemMetadataByParentInodeAndName(::kiv::NodeMetadata& _return,
                                                                   const int64_t parentInodeId,
                                                                   const std::string& itemName) {
  const std::string normalizedItemName = doNormalizationOrThrowIpcExceptionOnError(itemName);
  receiver_->getItemMetadataByParentInodeAndName(_return, parentInodeId, normalizedItemName);
}

// Collects all the children in one vector. listSyncableChildren falls back on the same handler
// call when the handler cannot feed a sink itself.
void EngineIpcReceiverWrapper::getAllSyncableChildItemMetadatasByParentInode(
    std::vector< ::kiv::NodeMetadata>& _return, const int64_t parentInodeId) {
  receiver_->getAllSyncableChildItemMetadatasByParentInode(_return, parentInodeId);
}

// Hands the children of a folder to a sink. A handler that is also a ChildListingSource feeds the
// sink itself; for any other one the full list is fetched first and passed on in one piece. The
// caller uses the sink in the same way in both cases.
void EngineIpcReceiverWrapper::listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) {
  // Casting the pointer, not a reference, gives null for a handler without this interface, where a
  // reference cast would throw.
  if (auto* source = dynamic_cast<ChildListingSource*>(receiver_.get())) {
    source->listSyncableChildren(parentInodeId, sink);
    // Without this return the sink would get the listing a second time from the code below.
    return;
  }
  std::vector<NodeMetadata> records;
  // Fetched before the sink is touched, so if the handler throws, the sink has not been begun.
  receiver_->getAllSyncableChildItemMetadatasByParentInode(records, parentInodeId);
  // The number of records is announced first and the records follow in a single add: three
  // children give begin(3) and one add of three. An empty folder still gives begin(0) and an add
  // of an empty vector.
  sink.begin(static_cast<std::uint32_t>(records.size()));
  sink.add(records);
}

int64_t EngineIpcReceiverWrapper::getFileId(const int64_t itemInodeId) {
  return receiver_->getFileId(itemInodeId);
}

// Forwarded even though the handler may not support it: the base receiver answers this and many of
// the switches below with NOT_IMPLEMENTED, and that exception passes through to the caller.
void EngineIpcReceiverWrapper::setMarkForOffline(const int64_t folderInodeId, const bool state) {
  receiver_->setMarkForOffline(folderInodeId, state);
}

bool EngineIpcReceiverWrapper::getMarkForOffline(const int64_t itemInodeId) {
  return receiver_->getMarkForOffline(itemInodeId);
}

void EngineIpcReceiverWrapper::enableMarkForOffline(const bool enable) {
  receiver_->enableMarkForOffline(enable);
}

void EngineIpcReceiverWrapper::enableHideUnhide(const bool enable) {
  receiver_->enableHideUnhide(enable);
}

void EngineIpcReceiverWrapper::setContextMenuFeatureEnabled(const ContextMenuFeature::type feature,
                                                            const bool enable) {
  receiver_->setContextMenuFeatureEnabled(feature, enable);
}

void EngineIpcReceiverWrapper::enableReuploadDetection(const bool enable) {
  receiver_->enableReuploadDetection(enable);
}

void EngineIpcReceiverWrapper::enableAggressiveReuploadDetection(const bool enable) {
  receiver_->enableAggressiveReuploadDetection(enable);
}

void EngineIpcReceiverWrapper::enableDeletionGapReuploadDetection(const bool enable) {
  receiver_->enableDeletionGapReuploadDetection(enable);
}

void EngineIpcReceiverWrapper::enableSpotlightSearchIntegration(const bool enable) {
  receiver_->enableSpotlightSearchIntegration(enable);
}

void EngineIpcReceiverWrapper::enableMacKnownFolderRedirection(const bool enable) {
  receiver_->enableMacKnownFolderRedirection(enable);
}

void EngineIpcReceiverWrapper::claimKnownFolders(const int64_t parentFolderInodeId) {
  receiver_->claimKnownFolders(parentFolderInodeId);
}

void EngineIpcReceiverWrapper::releaseKnownFolders() {
  receiver_->releaseKnownFolders();
}

void EngineIpcReceiverWrapper::evictItemFromSystemCache(const int64_t itemInodeId) {
  receiver_->evictItemFromSystemCache(itemInodeId);
}

// A process name is not an item name, so it is neither normalized nor refused here, and its case
// is left to the handler to deal with.
void EngineIpcReceiverWrapper::sendUserBlockedProcess(const std::string& processName) {
  receiver_->sendUserBlockedProcess(processName);
}

// An empty list must be forwarded and not dropped as nothing to do: for the base receiver it
// clears the server's names and brings the built-in ones back.
void EngineIpcReceiverWrapper::sendServerBlockedProcesses(const std::vector<std::string>& processNames) {
  receiver_->sendServerBlockedProcesses(processNames);
}

// Whether the inode is a file is left to the handler; the base receiver refuses a folder.
void EngineIpcReceiverWrapper::setBackgroundDownloadRequired(const int64_t fileInodeId, const bool state) {
  receiver_->setBackgroundDownloadRequired(fileInodeId, state);
}

void EngineIpcReceiverWrapper::zipFolderContentsResponse(const int64_t zipRequestId,
                                                         const ::ZipUnzipErrorReason::type errorCode,
                                                         const std::string& contentHash) {
  receiver_->zipFolderContentsResponse(zipRequestId, errorCode, contentHash);
}

void EngineIpcReceiverWrapper::unzipPackageResponse(const int64_t unzipRequestId,
                                                    const ::ZipUnzipErrorReason::type unzipError) {
  receiver_->unzipPackageResponse(unzipRequestId, unzipError);
}

// The path is checked before the handler has its say. With the base receiver behind it, a path
// holding a NUL byte gives ITEM_NAME_NOT_VALID, while a valid path gives NOT_IMPLEMENTED.
void EngineIpcReceiverWrapper::itemIconStatusChanged(const std::string& vpath,
                                                     const ::SyncIconOverlay::type newStatus,
                                                     const ::ProblemItemReason::type problemItemReason) {
  const std::string normalizedVpath = doNormalizationOrThrowIpcExceptionOnError(vpath);
  receiver_->itemIconStatusChanged(normalizedVpath, newStatus, problemItemReason);
}

void EngineIpcReceiverWrapper::collabStateChanged(const int64_t itemInodeId) {
  receiver_->collabStateChanged(itemInodeId);
}

void EngineIpcReceiverWrapper::enableDBMismatchDetection(const bool enable) {
  receiver_->enableDBMismatchDetection(enable);
}

// The base receiver serves this without the engine lock, and nothing is locked on the way here
// either, so the switch does not wait for a long engine operation.
void EngineIpcReceiverWrapper::enableParentProcessLogging(const bool enable) {
  receiver_->enableParentProcessLogging(enable);
}

void EngineIpcReceiverWrapper::retryDownloadForItem(const int64_t itemInodeId,
                                                    const ::DownloadReason::type downloadReason) {
  receiver_->retryDownloadForItem(itemInodeId, downloadReason);
}

// The ids are handed on as one list, in the order given and with duplicates kept; an empty list is
// forwarded too.
void EngineIpcReceiverWrapper::reportUnprocessedMovesAndRenames(const std::vector<int64_t>& itemInodeIds) {
  receiver_->reportUnprocessedMovesAndRenames(itemInodeIds);
}

void EngineIpcReceiverWrapper::enableFpeRemoteWinsFolderMerging(const bool enable) {
  receiver_->enableFpeRemoteWinsFolderMerging(enable);
}

void EngineIpcReceiverWrapper::writeHiddenState(const int64_t itemInodeId, const bool newHiddenState) {
  receiver_->writeHiddenState(itemInodeId, newHiddenState);
}

// The answers are written by the handler into the caller's vector; the two lists are not compared
// in length here.
void EngineIpcReceiverWrapper::getDirectHiddenStates(std::vector<bool>& _return,
                                                     const std::vector<int64_t>& itemInodeIds) {
  receiver_->getDirectHiddenStates(_return, itemInodeIds);
}

void EngineIpcReceiverWrapper::getAllHiddenDescendants(std::vector<int64_t>& _return,
                                                       const std::vector<int64_t>& folderInodeIds) {
  receiver_->getAllHiddenDescendants(_return, folderInodeIds);
}

void EngineIpcReceiverWrapper::maybeDoShellNotification(const int64_t itemInodeId) {
  receiver_->maybeDoShellNotification(itemInodeId);
}
}  // namespace kiv
