/*
 * Receives pushed calls on the server thread and passes the acceptable ones to a weakly held
 * delegate on the global dispatch queue. A handler method first runs the checks its arguments
 * need, returning early when one fails, and then gives notifyDelegate a closure that owns copies
 * of those arguments. The delegate is looked up when the closure runs, not when the call arrives,
 * so replacing it also affects calls already queued. The mutex covers just the delegate pointer;
 * the domain is a constant copy taken at construction. TarnelToFpeService::start wires handler,
 * processor and Thrift server together, and destroying the service stops the server.
 */
#include "FileProviderExt/tarneltofpeservice.h"

#include <sstream>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/thriftservice.h"
#include "fpe_tarnel_constants.h"
#include "platform/dispatch/queue.h"

namespace kiv::extension {

namespace {

// Builds a quoted, comma-separated list for the log: {"mds", "Finder"} becomes ["mds", "Finder"],
// and an empty vector becomes []. Quotes inside a name are not escaped, so the result is meant for
// reading, not parsing.
std::string listText(const std::vector<std::string>& names) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each element except the first, so no comma trails the last name.
    out << (i == 0 ? "" : ", ") << '"' << names[i] << '"';
  }
  out << "]";
  return out.str();
}

}  // namespace

TarnelToFpeServiceHandler::TarnelToFpeServiceHandler(std::weak_ptr<TarnelToFpeDelegate> delegate,
                                                     kp::fileprovider::Domain domain)
    : delegate_(std::move(delegate)), domain_(std::move(domain)) {}

// Affects queued calls as well as later ones, because notifyDelegate's closure asks for the
// delegate only when it runs. A closure that has already obtained the old delegate finishes with
// it.
void TarnelToFpeServiceHandler::setDelegate(std::weak_ptr<TarnelToFpeDelegate> delegate) {
  MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

// Turns the weak reference into a strong one under the mutex, since setDelegate may be assigning
// the same weak_ptr on another thread. The lock ends on return, so callers run delegate code
// without holding it and a delegate may itself call setDelegate without deadlock. Returns null
// once the delegate is destroyed.
std::shared_ptr<TarnelToFpeDelegate> TarnelToFpeServiceHandler::delegate() const {
  MutexLock lock(mutex_);
  return delegate_.lock();
}

bool TarnelToFpeServiceHandler::deliverWhileDisconnected(const char* call) const {
  // domain_ is a const copy, so this answer stays the same for the handler's whole life. A change
  // of connection state takes effect only through a handler built with the new domain.
  if (domain_.isDisconnected) {
    KIVFP_LOG_INFO << "Skipping " << call << " due to domain disconnected";
    return false;
  }
  return true;
}

bool TarnelToFpeServiceHandler::nonNegative(const char* call, const char* what, int64_t value) {
  // Zero passes; only values below zero are refused. For -1 as the inodeId of
  // reportFetchItemContentsError the line reads "Dropping reportFetchItemContentsError: negative
  // inodeId -1". The tests compare whole log lines, so a change of wording here must be made there
  // too.
  if (value < 0) {
    KIVFP_LOG_WARNING << "Dropping " << call << ": negative " << what << " " << value;
    return false;
  }
  return true;
}

// Compares with a default-constructed Record, so Record needs a default constructor and
// operator==. One field that differs from its default is enough to count as present. The
// definition can stay in this source file because its callers are here as well.
template <typename Record>
bool TarnelToFpeServiceHandler::hasRecord(const char* call, const Record& record) {
  // An absent argument reads as the empty record: no item the receivers could look for.
  if (record == Record()) {
    KIVFP_LOG_WARNING << "Dropping " << call << ": no node metadata";
    return false;
  }
  return true;
}

// methodName is kept as a bare pointer and read later on another thread, so it must outlive the
// queued closure; the callers pass string literals. execute must own whatever it uses for the same
// reason, which is why the callers capture by value.
void TarnelToFpeServiceHandler::notifyDelegate(const char* methodName,
                                               std::function<void(TarnelToFpeDelegate&)> execute) {
  // weak_from_this yields a usable pointer only when a shared_ptr owns the handler; otherwise each
  // call would end in the "Ignoring" branch. Holding it weakly means that queued work does not
  // keep a discarded handler alive.
  kp::dispatch::Queue::global().async(
      [weakSelf = weak_from_this(), methodName, execute = std::move(execute)] {
        auto self = weakSelf.lock();
        // A vanished handler and a vanished delegate both end as null here and share one warning.
        // The strong pointer held from this line on keeps the delegate alive until execute
        // returns.
        auto delegate = self ? self->delegate() : nullptr;
        if (!delegate) {
          KIVFP_LOG_WARNING << "Ignoring " << methodName;
          return;
        }
        execute(*delegate);
      });
}

// The pattern for the simple pushes: check the number, log, then queue. The check must come first,
// because nothing after notifyDelegate can take the call back.
void TarnelToFpeServiceHandler::reportFetchItemContentsError(const int64_t inodeId,
                                                             const FetchItemContentsError::type errorCode) {
  if (!nonNegative("reportFetchItemContentsError", "inodeId", inodeId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "inodeId: " << inodeId << ", errorCode: " << errorCode;
  notifyDelegate("reportFetchItemContentsError(_:errorCode:)",
                 [=](TarnelToFpeDelegate& d) { d.reportFetchItemContentsError(inodeId, errorCode); });
}

void TarnelToFpeServiceHandler::reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                                                const std::string& sysPath) {
  const int64_t inodeId = nodeMetadata.tarnelNodeMetadata.inodeId;
  // The record test comes first, so an empty record is reported as missing metadata whatever its
  // inode holds. The || chain stops at the first failure, giving one warning for each dropped
  // call.
  if (!hasRecord("reportFetchItemContentsComplete", nodeMetadata) ||
      !nonNegative("reportFetchItemContentsComplete", "inodeId", inodeId)) {
    return;
  }
  // Tested last, so the warning can name an inode already known to be non-negative: inode 40 with
  // an empty path logs "no path for inodeId 40".
  if (sysPath.empty()) {
    KIVFP_LOG_WARNING << "Dropping reportFetchItemContentsComplete: no path for inodeId " << inodeId;
    return;
  }
  KIVFP_LOG_DEBUG << "inodeId: " << inodeId << ", sysPath: " << sysPath;
  // [=] copies the objects behind the reference parameters, not the references. The record and the
  // path therefore stay valid after this method returns and its caller releases the arguments.
  notifyDelegate("reportFetchItemContentsComplete(_:sysPath:)",
                 [=](TarnelToFpeDelegate& d) { d.reportFetchItemContentsComplete(nodeMetadata, sysPath); });
}

void TarnelToFpeServiceHandler::reportFetchItemContentsProgress(const int64_t inodeId,
                                                                const int64_t bytesCompleted,
                                                                const int64_t totalBytes) {
  const char* call = "reportFetchItemContentsProgress";
  // The values are tested in argument order and the first negative one ends the chain: (40, -5,
  // 10) logs only "negative bytesCompleted -5". Zero is accepted for all three, so an empty file
  // can report 0 of 0.
  if (!nonNegative(call, "inodeId", inodeId) || !nonNegative(call, "bytesCompleted", bytesCompleted) ||
      !nonNegative(call, "totalBytes", totalBytes)) {
    return;
  }
  KIVFP_LOG_DEBUG << "inodeId: " << inodeId << ", bytesCompleted: " << bytesCompleted
                  << ", totalBytes: " << totalBytes;
  notifyDelegate("reportFetchItemContentsProgress(_:bytesCompleted:totalBytes:)",
                 [=](TarnelToFpeDelegate& d) {
                   d.reportFetchItemContentsProgress(inodeId, bytesCompleted, totalBytes);
                 });
}

void TarnelToFpeServiceHandler::reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata,
                                                         const bool shouldFetchContent,
                                                         const std::string& fpeInstanceId) {
  const int64_t inodeId = nodeMetadata.tarnelNodeMetadata.inodeId;
  // Same order as in reportFetchItemContentsComplete: presence of the record, then the sign of its
  // inode. fpeInstanceId is passed on without a check.
  if (!hasRecord("reportOperationCompleted", nodeMetadata) ||
      !nonNegative("reportOperationCompleted", "inodeId", inodeId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "inodeId: " << inodeId << ", shouldFetchContent: " << boolText(shouldFetchContent)
                  << ", fpeInstanceId: " << fpeInstanceId;
  notifyDelegate("reportOperationCompleted(_:shouldFetchContent:fpeInstanceId:)",
                 [=](TarnelToFpeDelegate& d) {
                   d.reportOperationCompleted(nodeMetadata, shouldFetchContent, fpeInstanceId);
                 });
}

void TarnelToFpeServiceHandler::reportOperationCompletedForItemNotFoundUsingInodeId(
    const int64_t inodeId, const std::string& fpeInstanceId) {
  if (!nonNegative("reportOperationCompletedForItemNotFoundUsingInodeId", "inodeId", inodeId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "inodeId: " << inodeId << ", fpeInstanceId: " << fpeInstanceId;
  notifyDelegate("reportOperationCompletedForItemNotFound(usingInodeId:fpeInstanceId:)",
                 [=](TarnelToFpeDelegate& d) {
                   d.reportOperationCompletedForItemNotFoundUsingInodeId(inodeId, fpeInstanceId);
                 });
}

void TarnelToFpeServiceHandler::reportOperationCompletedForItemNotFoundUsingSystemId(
    const std::string& systemId, const std::string& fpeInstanceId) {
  // The item is identified by text here, so there is no sign to test and the call is queued
  // unconditionally.
  KIVFP_LOG_DEBUG << "systemId: " << systemId << ", fpeInstanceId: " << fpeInstanceId;
  notifyDelegate("reportOperationCompletedForItemNotFound(usingSystemId:fpeInstanceId:)",
                 [=](TarnelToFpeDelegate& d) {
                   d.reportOperationCompletedForItemNotFoundUsingSystemId(systemId, fpeInstanceId);
                 });
}

void TarnelToFpeServiceHandler::zipFolderContentsResponse(const int64_t zipRequestId,
                                                          const ZipUnzipErrorReason::type errorCode,
                                                          const std::string& contentHash) {
  // Only the request id is checked. The error code and the hash go to the delegate as received, so
  // a failed request is delivered like a successful one.
  if (!nonNegative("zipFolderContentsResponse", "zipRequestId", zipRequestId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "zipRequestId: " << zipRequestId << ", errorCode: " << errorCode;
  notifyDelegate("zipFolderContentsResponse(_:errorCode:contentHash:)", [=](TarnelToFpeDelegate& d) {
    d.zipFolderContentsResponse(zipRequestId, errorCode, contentHash);
  });
}

void TarnelToFpeServiceHandler::unzipPackageResponse(const int64_t unzipRequestId,
                                                     const ZipUnzipErrorReason::type errorCode) {
  if (!nonNegative("unzipPackageResponse", "unzipRequestId", unzipRequestId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "unzipRequestId: " << unzipRequestId << ", errorCode: " << errorCode;
  notifyDelegate("unzipPackageResponse(_:errorCode:)",
                 [=](TarnelToFpeDelegate& d) { d.unzipPackageResponse(unzipRequestId, errorCode); });
}

void TarnelToFpeServiceHandler::reportFolderEnumerationResponse(
    const EnumerationResponse& enumerationResponse) {
  // folderInodeId gets no sign check in the enumeration methods, so a negative value passes
  // through; the tests push working-set results with -1. Adding nonNegative here by analogy with
  // the other pushes would drop those.
  if (!deliverWhileDisconnected("reportFolderEnumerationResponse")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationResponse.folderInodeId;
  notifyDelegate("reportFolderEnumerationResponse(_:)",
                 [=](TarnelToFpeDelegate& d) { d.reportFolderEnumerationResponse(enumerationResponse); });
}

void TarnelToFpeServiceHandler::reportFolderChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  if (!deliverWhileDisconnected("reportFolderChangeEnumerationResponse")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationResponse.folderInodeId;
  notifyDelegate("reportFolderChangeEnumerationResponse(_:)", [=](TarnelToFpeDelegate& d) {
    d.reportFolderChangeEnumerationResponse(enumerationResponse);
  });
}

void TarnelToFpeServiceHandler::reportWorkingSetEnumerationResponse(
    const EnumerationResponse& enumerationResponse) {
  if (!deliverWhileDisconnected("reportWorkingSetEnumerationResponse")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationResponse.folderInodeId;
  notifyDelegate("reportWorkingSetEnumerationResponse(_:)",
                 [=](TarnelToFpeDelegate& d) { d.reportWorkingSetEnumerationResponse(enumerationResponse); });
}

void TarnelToFpeServiceHandler::reportWorkingSetChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  if (!deliverWhileDisconnected("reportWorkingSetChangeEnumerationResponse")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationResponse.folderInodeId;
  notifyDelegate("reportWorkingSetChangeEnumerationResponse(_:)", [=](TarnelToFpeDelegate& d) {
    d.reportWorkingSetChangeEnumerationResponse(enumerationResponse);
  });
}

void TarnelToFpeServiceHandler::reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                                             const EnumerationError::type errorCode) {
  if (!deliverWhileDisconnected("reportFolderEnumerationError")) {
    return;
  }
  // The delegate receives the whole request back with the error, not just the folder inode logged
  // here, so it can tell which request failed.
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationRequest.folderInodeId << ", errorCode: " << errorCode;
  notifyDelegate("reportFolderEnumerationError(_:errorCode:)", [=](TarnelToFpeDelegate& d) {
    d.reportFolderEnumerationError(enumerationRequest, errorCode);
  });
}

void TarnelToFpeServiceHandler::reportFolderChangeEnumerationError(
    const ChangeEnumerationRequest& enumerationRequest) {
  if (!deliverWhileDisconnected("reportFolderChangeEnumerationError")) {
    return;
  }
  // Change enumeration errors carry no error code, so the request is all the delegate gets.
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationRequest.folderInodeId;
  notifyDelegate("reportFolderChangeEnumerationError(_:)",
                 [=](TarnelToFpeDelegate& d) { d.reportFolderChangeEnumerationError(enumerationRequest); });
}

void TarnelToFpeServiceHandler::reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                                                 const EnumerationError::type errorCode) {
  if (!deliverWhileDisconnected("reportWorkingSetEnumerationError")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationRequest.folderInodeId << ", errorCode: " << errorCode;
  notifyDelegate("reportWorkingSetEnumerationError(_:errorCode:)", [=](TarnelToFpeDelegate& d) {
    d.reportWorkingSetEnumerationError(enumerationRequest, errorCode);
  });
}

void TarnelToFpeServiceHandler::reportWorkingSetChangeEnumerationError(
    const ChangeEnumerationRequest& enumerationRequest) {
  if (!deliverWhileDisconnected("reportWorkingSetChangeEnumerationError")) {
    return;
  }
  KIVFP_LOG_DEBUG << "folderInodeId: " << enumerationRequest.folderInodeId;
  notifyDelegate("reportWorkingSetChangeEnumerationError(_:)", [=](TarnelToFpeDelegate& d) {
    d.reportWorkingSetChangeEnumerationError(enumerationRequest);
  });
}

void TarnelToFpeServiceHandler::setFPEBlockedProcesses(const std::vector<std::string>& processNames) {
  // An empty list is delivered too and shows as [] in the log.
  KIVFP_LOG_DEBUG << "setFPEBlockedProcesses: " << listText(processNames);
  notifyDelegate("setFPEBlockedProcesses(_:)",
                 [=](TarnelToFpeDelegate& d) { d.setFPEBlockedProcesses(processNames); });
}

void TarnelToFpeServiceHandler::reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata,
                                                     const int64_t progress) {
  // The connection test leads, so a malformed push during a disconnect logs only the skip line and
  // no warning. After that come the record, its inode and the progress value: inode 40 with
  // progress -7 logs "negative progress -7", while 0 passes.
  if (!deliverWhileDisconnected("reportUploadProgress") || !hasRecord("reportUploadProgress", nodeMetadata) ||
      !nonNegative("reportUploadProgress", "inodeId", nodeMetadata.inodeId) ||
      !nonNegative("reportUploadProgress", "progress", progress)) {
    return;
  }
  notifyDelegate("reportUploadProgress(_:progress:)",
                 [=](TarnelToFpeDelegate& d) { d.reportUploadProgress(nodeMetadata, progress); });
}

void TarnelToFpeServiceHandler::setSpotlightSearchIntegrationEnabled(const bool enabled) {
  KIVFP_LOG_DEBUG << "setSpotlightSearchIntegrationEnabled: " << boolText(enabled);
  // Settings skip the connection test, so they reach the delegate even while the domain is
  // disconnected.
  notifyDelegate("setSpotlightSearchIntegrationEnabled(_:)",
                 [=](TarnelToFpeDelegate& d) { d.setSpotlightSearchIntegrationEnabled(enabled); });
}

void TarnelToFpeServiceHandler::setMacKnownFolderRedirectionEnabled(const bool enabled) {
  KIVFP_LOG_DEBUG << "setMacKnownFolderRedirectionEnabled: " << boolText(enabled);
  notifyDelegate("setMacKnownFolderRedirectionEnabled(_:)",
                 [=](TarnelToFpeDelegate& d) { d.setMacKnownFolderRedirectionEnabled(enabled); });
}

void TarnelToFpeServiceHandler::claimKnownFolders(const int64_t parentFolderInodeId) {
  // Folder inode 0 is accepted and -8 is dropped. The connection state plays no part in claiming
  // or releasing.
  if (!nonNegative("claimKnownFolders", "parentFolderInodeId", parentFolderInodeId)) {
    return;
  }
  KIVFP_LOG_DEBUG << "claimKnownFolders: " << parentFolderInodeId;
  notifyDelegate("claimKnownFolders(_:)",
                 [=](TarnelToFpeDelegate& d) { d.claimKnownFolders(parentFolderInodeId); });
}

void TarnelToFpeServiceHandler::releaseKnownFolders() {
  KIVFP_LOG_DEBUG << "releaseKnownFolders";
  // There are no arguments to copy, hence the empty capture list.
  notifyDelegate("releaseKnownFolders()", [](TarnelToFpeDelegate& d) { d.releaseKnownFolders(); });
}

std::unique_ptr<TarnelToFpeService> TarnelToFpeService::start(std::weak_ptr<TarnelToFpeDelegate> delegate,
                                                              const kp::fileprovider::Domain& domain) {
  // The handler must be created through make_shared, because notifyDelegate relies on
  // weak_from_this. It takes its own copy of the domain.
  auto handler = std::make_shared<TarnelToFpeServiceHandler>(std::move(delegate), domain);
  // The processor shares ownership of the handler, so incoming calls have a live target; the local
  // pointer is kept for TarnelToFpeService::handler().
  auto processor = std::make_shared<TarnelToFileProviderExtensionProcessor>(handler);
  auto service =
      ThriftService::start(g_fpe_tarnel_constants.TarnelToFpePipeName, domain.displayName, processor);
  // On failure the locals release the handler and the processor, and the caller must test for null
  // before using the result.
  if (!service) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it and new is called from
  // inside the class.
  return std::unique_ptr<TarnelToFpeService>(new TarnelToFpeService(std::move(handler), std::move(service)));
}

// Expects a non-null service, because stop() dereferences it unconditionally; start() guarantees
// this by returning early.
TarnelToFpeService::TarnelToFpeService(std::shared_ptr<TarnelToFpeServiceHandler> handler,
                                       std::shared_ptr<ThriftService> service)
    : handler_(std::move(handler)), service_(std::move(service)) {}

// The body runs before the members are released, so the server is told to stop while the handler
// still exists. Closures still queued at that point hold only a weak handler and log "Ignoring" if
// it is gone when they run.
TarnelToFpeService::~TarnelToFpeService() {
  stop();
}

// An explicit stop() followed by destruction reaches service_->stop() twice, so that call has to
// tolerate repetition.
void TarnelToFpeService::stop() {
  service_->stop();
}

}  // namespace kiv::extension
