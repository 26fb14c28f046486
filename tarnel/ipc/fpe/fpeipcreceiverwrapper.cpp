/*
 * Gates the extension's calls on the exit signal. Each interface method first runs
 * checkExitSignalTriggered, which returns or throws, and then makes the same call on receiver_, so
 * a refused call never enters the receiver. The only state is the shared receiver and a reference
 * to the exit signal, both fixed at construction. The signal is read once per call, on entry: a
 * call that got past the check runs on in the receiver even if the signal fires a moment later. A
 * method added to the interface needs the same two steps in the same order.
 */
#include "tarnel/ipc/fpe/fpeipcreceiverwrapper.h"

#include "FileProviderExtensionToTarnel.h"
#include "shared/logging/log.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

// Keeps a share in the receiver, so it lives at least as long as the wrapper, but only a reference
// to the signal. `receiver` must not be null, because the methods dereference it without a test.
FpeIpcReceiverWrapper::FpeIpcReceiverWrapper(std::shared_ptr<FileProviderExtensionToTarnelIf> receiver,
                                             ExitSignal& exitSignal)
    : receiver_(std::move(receiver)), exitSignal_(exitSignal) {}

// Caches nothing: the signal is read anew each time, so the first call to arrive after it fires is
// already refused.
void FpeIpcReceiverWrapper::checkExitSignalTriggered() {
  if (!exitSignal_.isExitTriggered()) {
    return;
  }
  // Logged before the throw, because nothing after the throw runs and a one-way caller gets no
  // reply that could show the refusal.
  KIV_LOG_INFO << "Tarnel is already shutting down, ignoring";
  // Leaves through the calling method as well, which is what skips its forwarding line.
  KIV_THROW(TarnelIsShuttingDownException());
}

// A refused announcement is dropped, not queued: the receiver does not get `readyParams` later.
void FpeIpcReceiverWrapper::fpeReady(const FpeReadyParams& readyParams) {
  checkExitSignalTriggered();
  receiver_->fpeReady(readyParams);
}

int64_t FpeIpcReceiverWrapper::getItemSyncAnchor(int64_t itemInodeId) {
  checkExitSignalTriggered();
  return receiver_->getItemSyncAnchor(itemInodeId);
}

int64_t FpeIpcReceiverWrapper::getWorkingSetSyncAnchor() {
  checkExitSignalTriggered();
  return receiver_->getWorkingSetSyncAnchor();
}

// Has no result to hand back, so the caller learns nothing here about the items. The request is
// passed on by reference, without a copy made in this class.
void FpeIpcReceiverWrapper::enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest) {
  checkExitSignalTriggered();
  receiver_->enumerateFolderItemsAsync(enumerationRequest);
}

void FpeIpcReceiverWrapper::enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest) {
  checkExitSignalTriggered();
  receiver_->enumerateFolderChangesAsync(enumerationRequest);
}

void FpeIpcReceiverWrapper::enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest) {
  checkExitSignalTriggered();
  receiver_->enumerateWorkingSetItemsAsync(enumerationRequest);
}

void FpeIpcReceiverWrapper::enumerateWorkingSetChangesAsync(
    const ChangeEnumerationRequest& enumerationRequest) {
  checkExitSignalTriggered();
  receiver_->enumerateWorkingSetChangesAsync(enumerationRequest);
}

// Thrift returns structs through a leading out parameter. The receiver fills `_return`; on refusal
// it is left as the caller passed it.
void FpeIpcReceiverWrapper::getItem(TarnelToFpeNodeMetadata& _return, int64_t itemInodeId) {
  checkExitSignalTriggered();
  receiver_->getItem(_return, itemInodeId);
}

void FpeIpcReceiverWrapper::getItemByParentAndName(TarnelToFpeNodeMetadata& _return, int64_t parentInodeId,
                                                   const std::string& name) {
  checkExitSignalTriggered();
  receiver_->getItemByParentAndName(_return, parentInodeId, name);
}

void FpeIpcReceiverWrapper::fetchItemContentsAsync(int64_t inodeId) {
  checkExitSignalTriggered();
  receiver_->fetchItemContentsAsync(inodeId);
}

// Nothing is recorded here about registered enumerators; the receiver alone sees the identifier
// and inode pair.
void FpeIpcReceiverWrapper::registerEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId) {
  checkExitSignalTriggered();
  receiver_->registerEnumerator(enumeratorIdentifier, itemInodeId);
}

// Refused during exit like the rest, so an enumerator registered before the signal may never be
// unregistered through this path.
void FpeIpcReceiverWrapper::unregisterEnumerator(const std::string& enumeratorIdentifier,
                                                 int64_t itemInodeId) {
  checkExitSignalTriggered();
  receiver_->unregisterEnumerator(enumeratorIdentifier, itemInodeId);
}

void FpeIpcReceiverWrapper::importDidFinish() {
  checkExitSignalTriggered();
  receiver_->importDidFinish();
}

// The check comes before the receiver sees the metadata, so a refused creation leaves no partial
// work behind. The same holds for itemDeleted and itemModified.
int64_t FpeIpcReceiverWrapper::itemCreated(const FpeNodeMetadata& fpeNodeMetadata) {
  checkExitSignalTriggered();
  return receiver_->itemCreated(fpeNodeMetadata);
}

void FpeIpcReceiverWrapper::itemDeleted(int64_t inodeId, bool isRecursive) {
  checkExitSignalTriggered();
  receiver_->itemDeleted(inodeId, isRecursive);
}

void FpeIpcReceiverWrapper::itemModified(const FpeNodeMetadata& fpeNodeMetadata) {
  checkExitSignalTriggered();
  receiver_->itemModified(fpeNodeMetadata);
}

// The signal is not looked at again while the receiver works, so this class does not cut short a
// long run. unzipPackage behaves the same way.
int64_t FpeIpcReceiverWrapper::zipFolderContents(const std::string& contentPath,
                                                 const std::string& pathToZip) {
  checkExitSignalTriggered();
  return receiver_->zipFolderContents(contentPath, pathToZip);
}

int64_t FpeIpcReceiverWrapper::unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) {
  checkExitSignalTriggered();
  return receiver_->unzipPackage(contentPath, pathToUnzip);
}

// Both lists and the flag travel in one call, so they are refused or delivered together. The lists
// have the same type: swapping added and deleted would still compile.
void FpeIpcReceiverWrapper::updateMaterializedSet(const std::vector<int64_t>& addedItemIds,
                                                  const std::vector<int64_t>& deletedItemIds,
                                                  bool enumeratedFromScratch) {
  checkExitSignalTriggered();
  receiver_->updateMaterializedSet(addedItemIds, deletedItemIds, enumeratedFromScratch);
}

void FpeIpcReceiverWrapper::performFpeAction(const std::vector<int64_t>& inodeIds,
                                             CloudProviderContextMenuItem::type menuItem) {
  checkExitSignalTriggered();
  receiver_->performFpeAction(inodeIds, menuItem);
}

void FpeIpcReceiverWrapper::setPreference(const std::string& preferenceKey, bool preferenceValue) {
  checkExitSignalTriggered();
  receiver_->setPreference(preferenceKey, preferenceValue);
}

// `defaultValueIfNotSet` is for the receiver to apply. During exit the call throws and does not
// fall back to that default.
bool FpeIpcReceiverWrapper::getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet) {
  checkExitSignalTriggered();
  return receiver_->getPreference(preferenceKey, defaultValueIfNotSet);
}

// Metrics get no exemption from the check: those that arrive after the signal are not forwarded.
void FpeIpcReceiverWrapper::sendMetric(const MetricInfo& metricInfo) {
  checkExitSignalTriggered();
  receiver_->sendMetric(metricInfo);
}

void FpeIpcReceiverWrapper::sendMetricForNoSuchItem(int64_t inodeId, const std::string& moduleName) {
  checkExitSignalTriggered();
  receiver_->sendMetricForNoSuchItem(inodeId, moduleName);
}

void FpeIpcReceiverWrapper::sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                                     const std::string& moduleName) {
  checkExitSignalTriggered();
  receiver_->sendMetricForNoSuchItemWithFailureReason(failureReason, moduleName);
}

// `inodeId` and `duration` are both int64_t, so the compiler would not notice if they changed
// places.
void FpeIpcReceiverWrapper::sendTimeMetric(int64_t inodeId, int64_t duration, const std::string& metricName) {
  checkExitSignalTriggered();
  receiver_->sendTimeMetric(inodeId, duration, metricName);
}

void FpeIpcReceiverWrapper::sendEnumerationPageCountMetric(int64_t inodeId, int64_t count) {
  checkExitSignalTriggered();
  receiver_->sendEnumerationPageCountMetric(inodeId, count);
}

// Cancelling is refused during exit too, so downloads still running then have to be stopped by
// other means than this call.
void FpeIpcReceiverWrapper::cancelDownload(int64_t inodeId) {
  checkExitSignalTriggered();
  receiver_->cancelDownload(inodeId);
}

void FpeIpcReceiverWrapper::setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                                            const InodeIDsForErroredThumbnails& inodeIDs) {
  checkExitSignalTriggered();
  receiver_->setFpeInodeIDsForThumbnailError(status, inodeIDs);
}

void FpeIpcReceiverWrapper::getFpeInodeIDsForThumbnailError(InodeIDsForErroredThumbnails& _return,
                                                            ThumbnailStatusCode::type status) {
  checkExitSignalTriggered();
  receiver_->getFpeInodeIDsForThumbnailError(_return, status);
}

void FpeIpcReceiverWrapper::getReservedInodeLookup(ReservedInodeLookup& _return, int64_t inodeId) {
  checkExitSignalTriggered();
  receiver_->getReservedInodeLookup(_return, inodeId);
}

// The vector is handed over as it came, without being cleared here, and a refused call does not
// touch it.
void FpeIpcReceiverWrapper::getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& _return) {
  checkExitSignalTriggered();
  receiver_->getUnsyncedKnownFolderItems(_return);
}

// A result that arrives after the signal is not kept for a later run.
void FpeIpcReceiverWrapper::knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                                         const std::string& preservedContentPath) {
  checkExitSignalTriggered();
  receiver_->knownFolderRedirectionResult(resultCode, preservedContentPath);
}

}  // namespace kiv
