/*
 * Forwards the operations of the sync application's Thrift interface through
 * performWithWrappedClient, which gives a lambda the generated client and passes back what the
 * lambda returns. Plain numbers travel as that return value, while structs, strings and maps are
 * written into the caller's _return, captured by reference. Exceptions pass through these
 * forwarders untouched, except in the sendMetric overload that takes a source file, which logs
 * them. Whether the pipe name carries the product is decided once, at construction.
 */
#include "FileProviderExt/engineipc.h"

#include <exception>
#include <filesystem>

#include "FileProviderExt/fpelog.h"
#include "shared/IPC/groupsocketpath.h"

namespace kiv::extension {

// The group defaults are read here and handed to the base as a plain bool, so a product name set
// later takes effect only in a newly built EngineIPC. With the display name "Kiv Drive" the socket
// is "s" without the key and ".Kiv Drive_s" with it.
EngineIPC::EngineIPC(std::weak_ptr<ClientIPCDelegate> delegate, const std::string& domainDisplayName)
    : ClientIPC("kivfileprovider.EngineIPC", std::move(delegate), kPipeName, domainDisplayName,
                groupDefaultsNameTheProduct()) {}

// The ipc:: qualifier is needed: the bare name would find this static member and recurse without
// end.
bool EngineIPC::groupDefaultsNameTheProduct() {
  return ipc::groupDefaultsNameTheProduct();
}

void EngineIPC::sendMetric(const std::string& metricName,
                           const std::map<std::string, std::string>& keyValuePairs, const char* file) {
  // "/src/FileProviderExt/ItemManager.swift" gives the module "ItemManager". A null file is
  // replaced by an empty string, because a path must not be built from a null pointer; the module
  // name is then empty.
  const std::string moduleName = std::filesystem::path(file ? file : "").stem().string();
  // Thrift's exceptions derive from std::exception, so a remote failure and a broken connection
  // both end in the log here.
  try {
    // The order string, string, map selects the overload that makes the remote call, not this one.
    sendMetric(moduleName, metricName, keyValuePairs);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to send metric " << metricName << ": " << e.what();
  }
}

// Capturing by reference works here and below because performWithWrappedClient comes back only
// after the lambda has run on the client's thread. Were it made asynchronous, these references
// would dangle.
int32_t EngineIPC::overlayForSysPath(const std::string& sysPath) {
  return performWithWrappedClient([&](ShellToSyncClient& c) { return c.overlayForSysPath(sysPath); });
}

// _return belongs to the caller and is filled on the client's thread while the caller waits. If
// the call throws, its contents must not be taken as an answer.
void EngineIPC::getContextMenu(ContextMenu& _return, const std::vector<std::string>& selectedPaths) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getContextMenu(_return, selectedPaths); });
}

void EngineIPC::invokeCommand(const std::vector<std::string>& selectedPaths, const std::string& actionId) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.invokeCommand(selectedPaths, actionId); });
}

void EngineIPC::syncApplicationSupportDirectory(std::string& _return) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.syncApplicationSupportDirectory(_return); });
}

void EngineIPC::getThumbnail(ThumbnailResponse& _return, const CollabFileInfo& fileInfo, const int64_t size,
                             const int32_t format) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getThumbnail(_return, fileInfo, size, format); });
}

// Brings back no image, unlike getThumbnail. Thumbnails that come with a requestID, a FileInfo and
// a size are received by EngineToFpeServiceHandler::returnThumbnail.
void EngineIPC::scheduleThumbnailRequest(const FileInfo& fileInfo, const int64_t size, const int32_t format,
                                         const std::string& requestID) {
  performWithWrappedClient(
      [&](ShellToSyncClient& c) { c.scheduleThumbnailRequest(fileInfo, size, format, requestID); });
}

void EngineIPC::cancelPendingThumbnailWork() {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.cancelPendingThumbnailWork(); });
}

// The number returned is not the list of hits; ResolvedSearchResults are received by
// EngineToFpeServiceHandler::returnSearch, under an int32_t request id.
int32_t EngineIPC::performSearch(const std::string& query, const int64_t maxResults) {
  return performWithWrappedClient([&](ShellToSyncClient& c) { return c.performSearch(query, maxResults); });
}

// A 0 is handed back like any other number and not turned into an error. The stubs in the tests
// answer 40 for "k40" and 0 for ids they do not know.
int64_t EngineIPC::getInodeIdForKivId(const std::string& kivId, const int32_t itemType) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.getInodeIdForKivId(kivId, itemType); });
}

// A GetItemInfoException raised by the peer reaches the caller with its errorCode and message
// intact, so callers can catch that type directly.
void EngineIPC::getItemInfoForKivId(::kiv::ItemInfo& _return, const std::string& kivId,
                                    const int32_t itemType) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getItemInfoForKivId(_return, kivId, itemType); });
}

int64_t EngineIPC::ensureItemExistsForSearch(const std::string& kivId, const int32_t itemType,
                                             const std::vector< ::kiv::ItemIdentifier>& ancestorPathIds) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.ensureItemExistsForSearch(kivId, itemType, ancestorPathIds); });
}

void EngineIPC::getFileInfo(std::map<std::string, std::string>& _return, const CollabFileInfo& fileInfo,
                            const bool canConnectToKiv) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getFileInfo(_return, fileInfo, canConnectToKiv); });
}

void EngineIPC::getKivId(std::string& _return, const CollabFileInfo& fileInfo) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getKivId(_return, fileInfo); });
}

void EngineIPC::getKivCollaboratorsUrl(std::string& _return, const CollabFileInfo& fileInfo) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getKivCollaboratorsUrl(_return, fileInfo); });
}

int64_t EngineIPC::sendRequestToFetchLatestRevision(const CollabFileInfo& fileInfo) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.sendRequestToFetchLatestRevision(fileInfo); });
}

int64_t EngineIPC::sendRequestToRefreshSharingState(const CollabFileInfo& fileInfo) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.sendRequestToRefreshSharingState(fileInfo); });
}

int64_t EngineIPC::sendRequestToGetAccessToken(const CollabFileInfo& fileInfo, const std::string& grantType,
                                               const std::string& collabEnv) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.sendRequestToGetAccessToken(fileInfo, grantType, collabEnv); });
}

int64_t EngineIPC::sendRequestToFetchPrivacyState(const CollabFileInfo& fileInfo) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.sendRequestToFetchPrivacyState(fileInfo); });
}

// Looks an answer up by number, of the type the sendRequestTo calls return. This class keeps no
// record of those numbers, so the caller has to hold on to them.
void EngineIPC::getResponseForRequestId(CollabResponse& _return, const int64_t requestID) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.getResponseForRequestId(_return, requestID); });
}

void EngineIPC::notifyDocumentIsInUseWithTimeout(const CollabFileInfo& fileInfo, const double timeout) {
  performWithWrappedClient(
      [&](ShellToSyncClient& c) { c.notifyDocumentIsInUseWithTimeout(fileInfo, timeout); });
}

// A reply that lacks its result makes the generated client throw instead of returning 0, and the
// connection can still serve the next call.
int32_t EngineIPC::ajaxCheckFile(const int64_t inodeId) {
  return performWithWrappedClient([&](ShellToSyncClient& c) { return c.ajaxCheckFile(inodeId); });
}

void EngineIPC::ajaxMapFile(AjaxMapFileResponse& _return, const int64_t inodeId) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.ajaxMapFile(_return, inodeId); });
}

void EngineIPC::fpeReady() {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.fpeReady(); });
}

// This overload lets failures through. The call is one-way, so a normal return shows that the
// metric was sent, not that the peer has handled it.
void EngineIPC::sendMetric(const std::string& moduleName, const std::string& metricName,
                           const std::map<std::string, std::string>& keyValuePairs) {
  performWithWrappedClient(
      [&](ShellToSyncClient& c) { c.sendMetric(moduleName, metricName, keyValuePairs); });
}

// Four neighbouring parameters share one type, so a swapped pair would still compile. The order is
// files total, files completed, bytes total, bytes completed, the same as for downloads.
void EngineIPC::reportGlobalUploadProgress(const int64_t fileTotalCount, const int64_t fileCompletedCount,
                                           const int64_t byteTotalCount, const int64_t byteCompletedCount) {
  performWithWrappedClient([&](ShellToSyncClient& c) {
    c.reportGlobalUploadProgress(fileTotalCount, fileCompletedCount, byteTotalCount, byteCompletedCount);
  });
}

void EngineIPC::reportGlobalDownloadProgress(const int64_t fileTotalCount, const int64_t fileCompletedCount,
                                             const int64_t byteTotalCount, const int64_t byteCompletedCount) {
  performWithWrappedClient([&](ShellToSyncClient& c) {
    c.reportGlobalDownloadProgress(fileTotalCount, fileCompletedCount, byteTotalCount, byteCompletedCount);
  });
}

void EngineIPC::reportActiveDownloads(const std::vector<ActiveTransfer>& downloads,
                                      const std::string& sourceId) {
  performWithWrappedClient([&](ShellToSyncClient& c) { c.reportActiveDownloads(downloads, sourceId); });
}

// A failed call shows as an exception and not as a particular number, so the caller must decide
// what a missing answer means for the deletion.
int32_t EngineIPC::getApprovalToDeleteFolder(const std::string& folderPath) {
  return performWithWrappedClient(
      [&](ShellToSyncClient& c) { return c.getApprovalToDeleteFolder(folderPath); });
}

}  // namespace kiv::extension
