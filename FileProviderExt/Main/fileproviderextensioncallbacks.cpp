// The pushes of the engine, the answers of the sync application, the Marmo channel's requests and
// the end of a client's stream: each goes to the manager that owns its state.
#include <cstdint>
#include <sstream>

#include "FileProviderExt/Main/fileproviderextension.h"
#include "FileProviderExt/Services/contentfetcher.h"
#include "FileProviderExt/Services/globalprogressobserver.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/packagemanager.h"
#include "FileProviderExt/tarnelipc.h"
#include "platform/foundation/os.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// The bound is inclusive: 15.0.0 itself passes. claimKnownFolders and releaseKnownFolders both ask
// here, so the two sides of the redirection share one version limit.
bool atLeastMacOS15() {
  return kp::os::version() >= kp::os::Version{15, 0, 0};
}

}  // namespace

// Gate for the numbers that arrive signed but go to managers that take them unsigned. Without it
// the later static_cast would turn -1 into 18446744073709551615, which looks like a valid id or
// size. Zero passes. A false result has already been logged with the call and the field, so
// callers just drop the message.
bool FileProviderExtension::nonNegative(const char* call, const char* what, int64_t value) {
  if (value < 0) {
    KIVFP_LOG_ERROR << "Rejecting " << call << ": negative " << what << " " << value;
    return false;
  }
  return true;
}

// Common path of the eight enumeration reports. The deliver callback runs on the enumerator
// manager's own queue, which keeps these calls in step with other work on that queue. The callers'
// lambdas capture their arguments by reference, so this must stay a synchronous call: a deferred
// one could run after the response or request is gone.
template <class Deliver>
void FileProviderExtension::enumerationRule(const char* call, Deliver&& deliver) {
  // The flag is read on the calling thread, before the queue is entered. For a disconnected domain
  // the report is dropped with an info line, and the enumerator manager is not told.
  if (domain_.isDisconnected) {
    KIVFP_LOG_INFO << "Skipping " << call << " due to domain disconnected";
    return;
  }
  enumeratorManager_->queue().sync([&] { deliver(*enumeratorManager_); });
}

// Tells the progress observer when no asynchronous operation is left. The three
// operation-completed reports call it as their last step, so it sees the registry as the item
// manager left it.
void FileProviderExtension::uploadsDrainedCheck() {
  auto& registry = itemManager_->asyncOperations();
  // Emptiness is read on the registry's own queue, but only the boolean leaves it. The observer is
  // then called outside that queue, so its work does not hold up the registry.
  const bool drained = registry.queue().syncValue([&] { return registry.isEmpty(); });
  // The observer may be unset, in which case a drained registry is passed over silently.
  if (drained && globalProgressObserver_) {
    globalProgressObserver_->reportAllTransfersCompleted();
  }
}

void FileProviderExtension::reportFetchItemContentsError(int64_t inodeId,
                                                         FetchItemContentsError::type errorCode) {
  // A negative id ends here with a log line, and the content fetcher hears nothing of the error.
  if (nonNegative("reportFetchItemContentsError", "inodeId", inodeId)) {
    contentFetcher_->reportFetchItemContentsError(static_cast<std::uint64_t>(inodeId), errorCode);
  }
}

// The id travels inside the metadata, which is handed over whole, so there is no sign check or
// cast here as in the error and progress reports.
void FileProviderExtension::reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                                            const std::string& sysPath) {
  contentFetcher_->reportFetchItemContentsComplete(nodeMetadata, sysPath);
}

void FileProviderExtension::reportFetchItemContentsProgress(int64_t inodeId, int64_t bytesCompleted,
                                                            int64_t totalBytes) {
  constexpr const char* kCall = "reportFetchItemContentsProgress";
  // The checks short-circuit, so only the first bad value is logged: for (-1, -5, 10) the line
  // names inodeId and not bytesCompleted. One negative value drops the whole update. A totalBytes
  // of 0 goes through.
  if (nonNegative(kCall, "inodeId", inodeId) && nonNegative(kCall, "bytesCompleted", bytesCompleted) &&
      nonNegative(kCall, "totalBytes", totalBytes)) {
    contentFetcher_->reportFetchItemContentsProgress(static_cast<std::uint64_t>(inodeId),
                                                     static_cast<std::uint64_t>(bytesCompleted),
                                                     static_cast<std::uint64_t>(totalBytes));
  }
}

void FileProviderExtension::reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata,
                                                     bool shouldFetchContent,
                                                     const std::string& fpeInstanceId) {
  itemManager_->reportOperationCompleted(nodeMetadata, shouldFetchContent, fpeInstanceId);
  // Must follow the item manager's call. Checked earlier, the registry could still hold the
  // operation being reported, and the end of the last transfer would be missed.
  uploadsDrainedCheck();
}

void FileProviderExtension::reportOperationCompletedForItemNotFoundUsingInodeId(
    int64_t inodeId, const std::string& fpeInstanceId) {
  // Returning early also skips the drained check, since a rejected report has changed nothing in
  // the registry.
  if (!nonNegative("reportOperationCompletedForItemNotFoundUsingInodeId", "inodeId", inodeId)) {
    return;
  }
  itemManager_->reportOperationCompletedForItemNotFoundUsingInodeId(static_cast<std::uint64_t>(inodeId),
                                                                    fpeInstanceId);
  uploadsDrainedCheck();
}

// Counterpart of the inode variant for items known by a string id, so there is no range to check
// before the item manager gets it.
void FileProviderExtension::reportOperationCompletedForItemNotFoundUsingSystemId(
    const std::string& systemId, const std::string& fpeInstanceId) {
  itemManager_->reportOperationCompletedForItemNotFoundUsingSystemId(systemId, fpeInstanceId);
  uploadsDrainedCheck();
}

void FileProviderExtension::zipFolderContentsResponse(int64_t zipRequestId,
                                                      ZipUnzipErrorReason::type errorCode,
                                                      const std::string& contentHash) {
  // The request id is what comes back to the package manager with the result, so a negative one is
  // dropped before the cast could make it a different id.
  if (nonNegative("zipFolderContentsResponse", "zipRequestId", zipRequestId)) {
    packageManager_->zipFolderContentsResponse(static_cast<std::uint64_t>(zipRequestId), errorCode,
                                               contentHash);
  }
}

void FileProviderExtension::unzipPackageResponse(int64_t unzipRequestId,
                                                 ZipUnzipErrorReason::type errorCode) {
  if (nonNegative("unzipPackageResponse", "unzipRequestId", unzipRequestId)) {
    packageManager_->unzipPackageResponse(static_cast<std::uint64_t>(unzipRequestId), errorCode);
  }
}

void FileProviderExtension::reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) {
  enumerationRule("reportFolderEnumerationResponse",
                  [&](EnumeratorManager& m) { m.reportFolderEnumerationResponse(enumerationResponse); });
}

void FileProviderExtension::reportFolderChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  enumerationRule("reportFolderChangeEnumerationResponse", [&](EnumeratorManager& m) {
    m.reportFolderChangeEnumerationResponse(enumerationResponse);
  });
}

void FileProviderExtension::reportWorkingSetEnumerationResponse(
    const EnumerationResponse& enumerationResponse) {
  enumerationRule("reportWorkingSetEnumerationResponse",
                  [&](EnumeratorManager& m) { m.reportWorkingSetEnumerationResponse(enumerationResponse); });
}

void FileProviderExtension::reportWorkingSetChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  enumerationRule("reportWorkingSetChangeEnumerationResponse", [&](EnumeratorManager& m) {
    m.reportWorkingSetChangeEnumerationResponse(enumerationResponse);
  });
}

// Failures carry the request, not a response. The full enumerations add an error code, while the
// two change enumerations pass the request alone.
void FileProviderExtension::reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                                         EnumerationError::type errorCode) {
  enumerationRule("reportFolderEnumerationError", [&](EnumeratorManager& m) {
    m.reportFolderEnumerationError(enumerationRequest, errorCode);
  });
}

void FileProviderExtension::reportFolderChangeEnumerationError(
    const ChangeEnumerationRequest& enumerationRequest) {
  enumerationRule("reportFolderChangeEnumerationError",
                  [&](EnumeratorManager& m) { m.reportFolderChangeEnumerationError(enumerationRequest); });
}

void FileProviderExtension::reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                                             EnumerationError::type errorCode) {
  enumerationRule("reportWorkingSetEnumerationError", [&](EnumeratorManager& m) {
    m.reportWorkingSetEnumerationError(enumerationRequest, errorCode);
  });
}

void FileProviderExtension::reportWorkingSetChangeEnumerationError(
    const ChangeEnumerationRequest& enumerationRequest) {
  enumerationRule("reportWorkingSetChangeEnumerationError", [&](EnumeratorManager& m) {
    m.reportWorkingSetChangeEnumerationError(enumerationRequest);
  });
}

// Goes through the class and not through a member of this object. The list is passed on as
// received, including an empty one.
void FileProviderExtension::setFPEBlockedProcesses(const std::vector<std::string>& processNames) {
  HydrationDenylist::apply(processNames);
}

void FileProviderExtension::reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata,
                                                 int64_t progress) {
  itemManager_->reportUploadProgress(nodeMetadata, progress);
}

void FileProviderExtension::setSpotlightSearchIntegrationEnabled(bool enabled) {
  ipcManager_->setSpotlightSearchIntegrationEnabled(enabled);
}

void FileProviderExtension::setMacKnownFolderRedirectionEnabled(bool enabled) {
  ipcManager_->setMacKnownFolderRedirectionEnabled(enabled);
}

void FileProviderExtension::claimKnownFolders(int64_t parentFolderInodeId) {
  // On an older system the call ends with an error line only. The method returns void, so the
  // caller gets no sign of the refusal.
  if (!atLeastMacOS15()) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: claimKnownFolders requires macOS 15+";
    return;
  }
  ipcManager_->claimKnownFolders(parentFolderInodeId);
}

void FileProviderExtension::releaseKnownFolders() {
  // Same gate as in claimKnownFolders, so below macOS 15 neither call reaches the IPC manager.
  if (!atLeastMacOS15()) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: releaseKnownFolders requires macOS 15+";
    return;
  }
  ipcManager_->releaseKnownFolders();
}

void FileProviderExtension::returnSearch(int32_t requestId, const ResolvedSearchResults& searchResults) {
  ipcManager_->handleSearchResponse(requestId, searchResults);
}

void FileProviderExtension::returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) {
  ipcManager_->handleEnsureItemExistsForSearchResponse(requestId, code);
}

void FileProviderExtension::returnThumbnail(const std::string& requestID, const FileInfo& itemID,
                                            int64_t size, const ThumbnailResponse& thumbnail) {
  thumbnailManager_->thumbnailResponseHandler(requestID, itemID, size, thumbnail);
}

std::shared_ptr<kp::Progress> FileProviderExtension::getFileProviderItem(const fp::ItemIdentifier& identifier,
                                                                         const fp::Request& request,
                                                                         LookupCompletion completion) {
  // Logs the request as the framework's own lookup does.
  return item(identifier, request, std::move(completion));
}

std::optional<ThumbnailResponse> FileProviderExtension::thumbnailResponse(std::int64_t inodeId) {
  // Negative ids yield nullopt without a log line, unlike the reports that use nonNegative.
  if (inodeId < 0) {
    return std::nullopt;
  }
  return thumbnailManager_->thumbnailResponse(static_cast<std::uint64_t>(inodeId));
}

std::shared_ptr<kp::Progress> FileProviderExtension::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& itemIdentifiers,
    const MarmoToFpeDelegate::PerThumbnailCompletion& perThumbnailCompletionHandler,
    const MarmoToFpeDelegate::ThumbnailsCompletion& completionHandler) {
  // The added ThumbnailSize{} selects the four-argument overload, so this is not a recursive call.
  // Callers of this form get the default-constructed size.
  return fetchThumbnails(itemIdentifiers, ThumbnailSize{}, perThumbnailCompletionHandler, completionHandler);
}

// Looks the item up through the client and turns a std::exception into a log line and nullopt, so
// callers test the optional and need no handler of their own for it.
std::optional<TarnelToFpeNodeMetadata> FileProviderExtension::getTarnelToFpeNodeMetadata(
    std::uint64_t inodeId) {
  try {
    // The client takes a signed id. 9223372036854775807 still fits, but 9223372036854775808 would
    // become negative in the cast, so it is refused before the call.
    if (inodeId > static_cast<std::uint64_t>(INT64_MAX)) {
      throw FpeError::nonExistentItem(std::to_string(inodeId));
    }
    return tarnelClient()->getItem(static_cast<int64_t>(inodeId));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to get item for inodeId " << inodeId << ": " << e.what();
    return std::nullopt;
  }
}

void FileProviderExtension::streamEnded() {
  // Logged before the reset, so the line describes the domain as it stood when the stream ended.
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", StreamEnded";
  resetState(false);
}

}  // namespace kiv::extension
