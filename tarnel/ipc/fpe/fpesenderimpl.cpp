/*
 * Sends engine results and settings to the extension over one Thrift connection, one call at a
 * time on a single executor. A public call copies its arguments into a task; the task takes
 * sendMutex_, connects if needed, makes the call, and on failure closes the connection it used.
 * Whoever closes, resets or replaces the connection must first get sendMutex_ through
 * stopSending(), which wakes a blocked send, and only then takes connectionMutex_ for the state
 * itself. Ordinary calls are dropped after one failure, while known-folder claims and releases get
 * a second attempt after a reset.
 */
#include "tarnel/ipc/fpe/fpesenderimpl.h"

#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>
#include <boost/thread/exceptions.hpp>

#include "shared/IPC/ipctransport.h"
#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

using apache::thrift::transport::TTransportException;

// Opens no connection. Members are initialised in the order of their declaration, so the executor,
// declared last, starts with the mutexes and flags already in place.
FpeSenderImpl::FpeSenderImpl(ExitSignal& exitSignal)
    : exitSignal_(exitSignal), executor_("FpeSender", exitSignal) {}

// The order matters: wake the blocked send, stop the executor, then close. close() is virtual, but
// in a destructor this class's own version runs, so an override in a derived class is not reached
// from here.
FpeSenderImpl::~FpeSenderImpl() {
  {
    // The executor cannot stop while its send waits for an extension that reads nothing.
    MutexLock lock(connectionMutex_);
    // Set under the same lock as the wake-up, so that a send about to connect sees the flag and
    // does not open the transport.
    stopWaiting_ = true;
    interruptTransport();
  }
  executor_.stop(true);
  close();
}

// Connection.

void FpeSenderImpl::addClientAndThriftSender(
    std::shared_ptr<TarnelToFileProviderExtensionIf> client,
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
  // stopSending() returns with sendMutex_ held; adopt_lock takes that ownership over without
  // locking again and releases it at the end of the scope. close() and reset() use the same pair
  // of lines.
  stopSending();
  const MutexLock sending(sendMutex_, std::adopt_lock);
  MutexLock lock(connectionMutex_);
  stopWaiting_ = false;
  // Must come before the new pointers are stored, because it closes whatever transport_ points to.
  closeWithExistingLock();
  client_ = std::move(client);
  transport_ = std::move(transport);
  // Closing leaves the flag set when the transport throws, and the flag must not carry over to the
  // new transport.
  connected_ = false;
}

// Tells what this side last did, not whether the extension is alive: if the extension dies, the
// result stays true until a failed call, a close or a reset changes it.
bool FpeSenderImpl::getIsConnected() {
  MutexLock lock(connectionMutex_);
  return connected_;
}

// The flag and the counter change only after open() has returned, so opens_ counts successful
// opens and connected_ is never true without a transport. Failures are thrown to the caller, which
// logs them.
void FpeSenderImpl::openTransport() {
  if (!transport_) {
    throw TTransportException(TTransportException::NOT_OPEN, "No transport to the extension has been set");
  }
  transport_->open();
  connected_ = true;
  ++opens_;
}

// Only wakes the blocked thread. connected_ stays as it is, since closing the connection is a
// later step.
void FpeSenderImpl::interruptTransport() {
  if (transport_) {
    ipc::interruptConnection(*transport_);
  }
}

// If the lock is free, no send is running and the connection is left untouched. Otherwise the send
// is interrupted, and the wait for sendMutex_ lasts until it has left.
void FpeSenderImpl::stopSending() {
  if (sendMutex_.try_lock()) {
    return;
  }
  {
    // Released before the wait below. The send in flight may itself need connectionMutex_, in
    // checkConnection() or client(), so waiting with it held would deadlock.
    MutexLock lock(connectionMutex_);
    stopWaiting_ = true;
    interruptTransport();
  }
  sendMutex_.lock();
}

// An open that fails is logged and not passed on; the call that follows then fails by itself and
// is handled as any other failed send.
void FpeSenderImpl::checkConnection() {
  MutexLock lock(connectionMutex_);
  // Recorded before the early return too, so an attempt on a connection already open has its
  // number. With opens_ at 3, a connected sender records 3; a lazy connect raises opens_ to 4 and
  // records 4.
  attemptOpens_ = opens_;
  if (connected_ || stopWaiting_ || exitSignal_.isExitTriggered()) {
    return;
  }
  try {
    openTransport();
    attemptOpens_ = opens_;
  } catch (...) {
    KIV_LOG_ERROR << "Failed to open fpe sender: " << currentExceptionDiagnosticInformation();
  }
}

// Turns exceptions into a result, so callers need no handler. With no transport set,
// openTransport() throws NOT_OPEN, whose value in Thrift is 1, and transportErrorType becomes 1.
// An untouched result means success.
FpeConnectResult FpeSenderImpl::connectWithExistingLock() {
  KIV_LOG_INFO << "Connecting to FPE";
  FpeConnectResult result;
  try {
    openTransport();
  } catch (const TTransportException& e) {
    KIV_LOG_ERROR << "Failed to open fpe sender: " << currentExceptionDiagnosticInformation();
    result.transportErrorType = static_cast<std::uint64_t>(e.getType());
  } catch (...) {
    KIV_LOG_ERROR << "Failed to open fpe sender: " << currentExceptionDiagnosticInformation();
    result.otherError = true;
  }
  return result;
}

// Does not shut the sender down for good: with stopWaiting_ cleared, the next queued call connects
// again.
void FpeSenderImpl::close() {
  stopSending();
  const MutexLock sending(sendMutex_, std::adopt_lock);
  MutexLock lock(connectionMutex_);
  stopWaiting_ = false;
  closeWithExistingLock();
}

void FpeSenderImpl::closeAfterFailure() {
  MutexLock lock(connectionMutex_);
  // sendMutex_ is free between the failed attempt and this point, so another thread may have reset
  // the connection. If the attempt ran on open 4 and opens_ is now 5, the new connection is left
  // alone.
  if (opens_ == attemptOpens_) {
    closeWithExistingLock();
  }
}

// Does nothing when not connected, so closing twice is harmless and transport_ is known to be set
// below.
void FpeSenderImpl::closeWithExistingLock() {
  if (!connected_) {
    return;
  }
  KIV_LOG_INFO << "Closing connection to FPE";
  try {
    transport_->close();
    connected_ = false;
  } catch (...) {
    KIV_LOG_ERROR << "Failed to close fpe sender: " << currentExceptionDiagnosticInformation();
  }
}

FpeConnectResult FpeSenderImpl::reset() {
  stopSending();
  const MutexLock sending(sendMutex_, std::adopt_lock);
  MutexLock lock(connectionMutex_);
  stopWaiting_ = false;
  closeWithExistingLock();
  // Checked after the close, so that on exit the old connection is still closed. The empty result
  // then looks like success; only getIsConnected() tells the difference.
  if (exitSignal_.isExitTriggered()) {
    KIV_LOG_INFO << "Ignoring connect as tarnel is exiting.";
    return {};
  }
  return connectWithExistingLock();
}

// Returns a copy of the pointer, which keeps the client alive after the lock is released. The
// remote call thus runs without connectionMutex_, and stopSending() can take that mutex to
// interrupt it.
std::shared_ptr<TarnelToFileProviderExtensionIf> FpeSenderImpl::client() {
  MutexLock lock(connectionMutex_);
  if (!client_) {
    throw TTransportException(TTransportException::NOT_OPEN, "No client for the extension has been set");
  }
  return client_;
}

// Send path. Every task catches everything but an interruption, which belongs to the executor's
// own shutdown: one failed call must never end the sender.

void FpeSenderImpl::sendOnce(const std::function<void()>& call) {
  MutexLock sending(sendMutex_);
  checkConnection();
  call();
}

// The common path of all calls sent without a retry. The task uses `this`, which holds because
// executor_ is the last member and the destructor stops it first.
void FpeSenderImpl::sendAsyncTarnelToFpeIpc(const std::string& name, std::function<void()> call) {
  executor_.pushTask([this, name, call = std::move(call)] {
    try {
      sendOnce(call);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      // Read before the close, whose own failure is caught and logged separately.
      const std::string diagnostic = currentExceptionDiagnosticInformation();
      closeAfterFailure();
      KIV_LOG_ERROR << "Failed to send " << name << ": " << diagnostic;
    }
  });
}

void FpeSenderImpl::reportFetchItemContentsError(int64_t inodeId, FetchItemContentsError::type errorCode) {
  sendAsyncTarnelToFpeIpc("reportFetchItemContentsError", [this, inodeId, errorCode] {
    // Logged on the executor just before the send, here and in the calls below. The record
    // therefore shows an attempt, not a delivery, and is missing for a call still queued or never
    // run.
    KIV_LOG_ERROR << "[reportFetchItemContentsError] inodeId: " << inodeId << " errorCode: " << errorCode;
    client()->reportFetchItemContentsError(inodeId, errorCode);
  });
}

void FpeSenderImpl::reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                                    const std::string& sysPath) {
  // The lambda captures copies, since the caller's references may be gone by the time the task
  // runs.
  sendAsyncTarnelToFpeIpc("reportFetchItemContentsComplete", [this, nodeMetadata, sysPath] {
    KIV_LOG_INFO << "[reportFetchItemContentsComplete] nodeMetadata: " << nodeMetadata
                 << "  sysPath: " << sysPath;
    client()->reportFetchItemContentsComplete(nodeMetadata, sysPath);
  });
}

void FpeSenderImpl::reportFetchItemContentsProgress(int64_t inodeId, int64_t bytesCompleted,
                                                    int64_t totalBytes) {
  // Progress calls are not merged: each one is a task of its own and waits behind whatever was
  // queued before it.
  sendAsyncTarnelToFpeIpc("reportFetchItemContentsProgress", [this, inodeId, bytesCompleted, totalBytes] {
    KIV_LOG_DEBUG << "[reportFetchItemContentsProgress] inodeId: " << inodeId
                  << "  bytesCompleted: " << bytesCompleted << "  totalBytes: " << totalBytes;
    client()->reportFetchItemContentsProgress(inodeId, bytesCompleted, totalBytes);
  });
}

void FpeSenderImpl::reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata,
                                             bool shouldFetchContent, const std::string& fpeInstanceId) {
  sendAsyncTarnelToFpeIpc("reportOperationCompleted", [this, nodeMetadata, shouldFetchContent,
                                                       fpeInstanceId] {
    KIV_LOG_INFO << "[reportOperationCompleted] nodeMetadata: " << nodeMetadata
                 << ", shouldFetchContent: " << shouldFetchContent << ", fpeInstanceId: " << fpeInstanceId;
    client()->reportOperationCompleted(nodeMetadata, shouldFetchContent, fpeInstanceId);
  });
}

void FpeSenderImpl::reportOperationCompletedForItemNotFoundUsingInodeId(int64_t inodeId,
                                                                        const std::string& fpeInstanceId) {
  sendAsyncTarnelToFpeIpc(
      "reportOperationCompletedForItemNotFoundUsingInodeId", [this, inodeId, fpeInstanceId] {
        KIV_LOG_INFO << "[reportOperationCompletedForItemNotFoundUsingInodeId] inodeId: " << inodeId
                     << ", fpeInstanceId: " << fpeInstanceId;
        client()->reportOperationCompletedForItemNotFoundUsingInodeId(inodeId, fpeInstanceId);
      });
}

void FpeSenderImpl::reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                                         const std::string& fpeInstanceId) {
  sendAsyncTarnelToFpeIpc(
      "reportOperationCompletedForItemNotFoundUsingSystemId", [this, systemId, fpeInstanceId] {
        KIV_LOG_INFO << "[reportOperationCompletedForItemNotFoundUsingSystemId] systemId: " << systemId
                     << ", fpeInstanceId: " << fpeInstanceId;
        client()->reportOperationCompletedForItemNotFoundUsingSystemId(systemId, fpeInstanceId);
      });
}

void FpeSenderImpl::zipFolderContentsResponse(int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                              const std::string& contentHash) {
  sendAsyncTarnelToFpeIpc("zipFolderContentsResponse", [this, zipRequestId, errorCode, contentHash] {
    // contentHash is sent but left out of the record.
    KIV_LOG_DEBUG << "[zipFolderContentsResponse] for zipRequestId: " << zipRequestId
                  << " errorCode: " << errorCode;
    client()->zipFolderContentsResponse(zipRequestId, errorCode, contentHash);
  });
}

void FpeSenderImpl::unzipPackageResponse(int64_t unzipRequestId, ZipUnzipErrorReason::type errorCode) {
  sendAsyncTarnelToFpeIpc("unzipPackageResponse", [this, unzipRequestId, errorCode] {
    KIV_LOG_DEBUG << "[unzipPackageResponse] unzipRequestId: " << unzipRequestId
                  << " errorCode: " << errorCode;
    client()->unzipPackageResponse(unzipRequestId, errorCode);
  });
}

void FpeSenderImpl::reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) {
  // The whole response, with all its items, is copied into the task; the log gets only the number
  // of items.
  sendAsyncTarnelToFpeIpc("reportFolderEnumerationResponse", [this, enumerationResponse] {
    KIV_LOG_INFO << "[reportFolderEnumerationResponse] folderInodeId: " << enumerationResponse.folderInodeId
                 << ", enumeratorIdentifier: " << enumerationResponse.enumeratorIdentifier
                 << ", items: " << enumerationResponse.items.size();
    client()->reportFolderEnumerationResponse(enumerationResponse);
  });
}

void FpeSenderImpl::reportFolderChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  sendAsyncTarnelToFpeIpc("reportFolderChangeEnumerationResponse", [this, enumerationResponse] {
    KIV_LOG_INFO << "[reportFolderChangeEnumerationResponse] folderInodeId: "
                 << enumerationResponse.folderInodeId
                 << ", enumeratorIdentifier: " << enumerationResponse.enumeratorIdentifier
                 << ", updated items: " << enumerationResponse.updatedItems.size()
                 << ", deleted items: " << enumerationResponse.deletedItems.size();
    client()->reportFolderChangeEnumerationResponse(enumerationResponse);
  });
}

void FpeSenderImpl::reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse) {
  sendAsyncTarnelToFpeIpc("reportWorkingSetEnumerationResponse", [this, enumerationResponse] {
    KIV_LOG_INFO << "[reportWorkingSetEnumerationResponse] folderInodeId: "
                 << enumerationResponse.folderInodeId
                 << ", enumeratorIdentifier: " << enumerationResponse.enumeratorIdentifier
                 << ", items: " << enumerationResponse.items.size();
    client()->reportWorkingSetEnumerationResponse(enumerationResponse);
  });
}

void FpeSenderImpl::reportWorkingSetChangeEnumerationResponse(
    const ChangeEnumerationResponse& enumerationResponse) {
  sendAsyncTarnelToFpeIpc("reportWorkingSetChangeEnumerationResponse", [this, enumerationResponse] {
    KIV_LOG_INFO << "[reportWorkingSetChangeEnumerationResponse] folderInodeId: "
                 << enumerationResponse.folderInodeId
                 << ", enumeratorIdentifier: " << enumerationResponse.enumeratorIdentifier
                 << ", updated items: " << enumerationResponse.updatedItems.size()
                 << ", deleted items: " << enumerationResponse.deletedItems.size();
    client()->reportWorkingSetChangeEnumerationResponse(enumerationResponse);
  });
}

void FpeSenderImpl::reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                                 EnumerationError::type errorCode) {
  // The request itself goes back with the error, so the answer carries the folder and enumerator
  // it belongs to.
  sendAsyncTarnelToFpeIpc("reportFolderEnumerationError", [this, enumerationRequest, errorCode] {
    KIV_LOG_ERROR << "[reportFolderEnumerationError] folderInodeId: " << enumerationRequest.folderInodeId
                  << ", enumeratorIdentifier: " << enumerationRequest.enumeratorIdentifier
                  << ", errorCode: " << errorCode;
    client()->reportFolderEnumerationError(enumerationRequest, errorCode);
  });
}

void FpeSenderImpl::reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) {
  // Unlike reportFolderEnumerationError, there is no error code to pass on.
  sendAsyncTarnelToFpeIpc("reportFolderChangeEnumerationError", [this, enumerationRequest] {
    KIV_LOG_ERROR << "[reportFolderChangeEnumerationError] folderInodeId: "
                  << enumerationRequest.folderInodeId
                  << ", enumeratorIdentifier: " << enumerationRequest.enumeratorIdentifier;
    client()->reportFolderChangeEnumerationError(enumerationRequest);
  });
}

void FpeSenderImpl::reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                                     EnumerationError::type errorCode) {
  sendAsyncTarnelToFpeIpc("reportWorkingSetEnumerationError", [this, enumerationRequest, errorCode] {
    KIV_LOG_ERROR << "[reportWorkingSetEnumerationError] folderInodeId: " << enumerationRequest.folderInodeId
                  << ", enumeratorIdentifier: " << enumerationRequest.enumeratorIdentifier
                  << ", errorCode: " << errorCode;
    client()->reportWorkingSetEnumerationError(enumerationRequest, errorCode);
  });
}

void FpeSenderImpl::reportWorkingSetChangeEnumerationError(
    const ChangeEnumerationRequest& enumerationRequest) {
  sendAsyncTarnelToFpeIpc("reportWorkingSetChangeEnumerationError", [this, enumerationRequest] {
    KIV_LOG_ERROR << "[reportWorkingSetChangeEnumerationError] folderInodeId: "
                  << enumerationRequest.folderInodeId
                  << ", enumeratorIdentifier: " << enumerationRequest.enumeratorIdentifier;
    client()->reportWorkingSetChangeEnumerationError(enumerationRequest);
  });
}

// Sends the list as it was at the time of the call; later changes need a call of their own. An
// empty list is sent too.
void FpeSenderImpl::setFPEBlockedProcesses(const std::vector<std::string>& processNames) {
  sendAsyncTarnelToFpeIpc("setFPEBlockedProcesses", [this, processNames] {
    std::string names;
    for (const auto& name : processNames) {
      // The first name gets no comma: "A" and "B" give "A", "B". Each entry adds at least its two
      // quotes, so `names` is empty only before the first, even if a name is empty.
      names += (names.empty() ? "\"" : ", \"") + name + "\"";
    }
    KIV_LOG_DEBUG << "[setFPEBlockedProcesses] processes: " << names;
    client()->setFPEBlockedProcesses(processNames);
  });
}

void FpeSenderImpl::reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, int64_t progress) {
  sendAsyncTarnelToFpeIpc("reportUploadProgress", [this, nodeMetadata, progress] {
    KIV_LOG_DEBUG << "[reportUploadProgress] for nodeMetadata: " << nodeMetadata << ", progress " << progress;
    client()->reportUploadProgress(nodeMetadata, progress);
  });
}

void FpeSenderImpl::setSpotlightSearchIntegrationEnabled(bool enabled) {
  // A setting gets one attempt like any other ordinary call: if it fails, nothing here keeps the
  // value for the next connection.
  sendAsyncTarnelToFpeIpc("setSpotlightSearchIntegrationEnabled", [this, enabled] {
    KIV_LOG_INFO << "[setSpotlightSearchIntegrationEnabled] enabled: " << enabled;
    client()->setSpotlightSearchIntegrationEnabled(enabled);
  });
}

void FpeSenderImpl::setMacKnownFolderRedirectionEnabled(bool enabled) {
  sendAsyncTarnelToFpeIpc("setMacKnownFolderRedirectionEnabled", [this, enabled] {
    KIV_LOG_INFO << "[setMacKnownFolderRedirectionEnabled] enabled: " << enabled;
    client()->setMacKnownFolderRedirectionEnabled(enabled);
  });
}

// Known-folder claim and release: their own tasks, one reset-and-retry each.

void FpeSenderImpl::claimKnownFolders(int64_t parentFolderInodeId) {
  {
    // The pending pair is set before the task is queued. The other way round, the worker could run
    // first, find no claim pending and skip it.
    MutexLock lock(claimMutex_);
    pendingKnownFolderClaimParentInodeId.exchange(parentFolderInodeId);
    pendingKnownFolderClaim.exchange(true);
  }
  executor_.pushTask([this, parentFolderInodeId] { claimTask(parentFolderInodeId); });
}

// Both values are read under claimMutex_, so they belong to the same claim. After claims for 7 and
// then 9, only 9 is pending and the task for 7 gets false.
bool FpeSenderImpl::isClaimPending(int64_t parentFolderInodeId) const {
  MutexLock lock(claimMutex_);
  return pendingKnownFolderClaim.load() && pendingKnownFolderClaimParentInodeId.load() == parentFolderInodeId;
}

// If the send throws, the clearing below is skipped, so the claim is still pending when
// claimTask() decides on its retry. claimMutex_ is taken only after the send, so a slow extension
// does not hold up new claims.
void FpeSenderImpl::sendKnownFolderClaimAndClearPending(int64_t parentFolderInodeId) {
  sendOnce([this, parentFolderInodeId] {
    KIV_LOG_INFO << "[claimKnownFolders] parentFolderInodeId: " << parentFolderInodeId;
    client()->claimKnownFolders(parentFolderInodeId);
  });
  // A different claim made meanwhile stays pending for its own task.
  MutexLock lock(claimMutex_);
  // If 7 was delivered while a claim for 9 came in, the stored parent is 9 and both values stay.
  if (pendingKnownFolderClaimParentInodeId.load() == parentFolderInodeId) {
    pendingKnownFolderClaim.exchange(false);
    pendingKnownFolderClaimParentInodeId.exchange(0);
  }
}

// Checks that the claim is still wanted, sends it, and on failure checks again before the one
// retry. Two claims for the same parent queued together give one delivery: the first task clears
// the flag and the second stops at the first check.
void FpeSenderImpl::claimTask(int64_t parentFolderInodeId) {
  try {
    if (!pendingKnownFolderClaim.load()) {
      KIV_LOG_INFO << "[claimKnownFolders] skipping, claim already delivered";
      return;
    }
    // Only the latest claim is delivered: an earlier one that ran now could land after a release
    // that was asked for later, or claim under a parent that is no longer wanted.
    if (!isClaimPending(parentFolderInodeId)) {
      KIV_LOG_INFO << "[claimKnownFolders] skipping, superseded by a later claim, parentFolderInodeId: "
                   << parentFolderInodeId;
      return;
    }
    try {
      sendKnownFolderClaimAndClearPending(parentFolderInodeId);
      return;
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      KIV_LOG_INFO << "[claimKnownFolders] first attempt failed, resetting connection and retrying";
    }
    // A newer claim may have come in during the failed attempt. It has its own task, so this one
    // gives up instead of retrying.
    if (!isClaimPending(parentFolderInodeId)) {
      KIV_LOG_INFO << "[claimKnownFolders] skipping retry, claim already delivered";
      return;
    }
    // Allowed on the executor's thread only because sendOnce() has already released sendMutex_;
    // from inside a call it would wait for itself. The result is not needed: if the reconnect
    // failed, the retry tries to open once more.
    reset();
    try {
      sendKnownFolderClaimAndClearPending(parentFolderInodeId);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      const std::string diagnostic = currentExceptionDiagnosticInformation();
      closeAfterFailure();
      KIV_LOG_ERROR << "[claimKnownFolders] failed after retry, parentFolderInodeId: " << parentFolderInodeId
                    << ", " << diagnostic;
    }
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    KIV_LOG_ERROR << "[claimKnownFolders] failed: " << currentExceptionDiagnosticInformation();
  }
}

// Queued behind earlier claims and ahead of later ones. A release has no pending mark and leaves
// that of a claim alone.
void FpeSenderImpl::releaseKnownFolders() {
  executor_.pushTask([this] { releaseTask(); });
}

void FpeSenderImpl::sendKnownFolderRelease() {
  sendOnce([this] {
    KIV_LOG_INFO << "[releaseKnownFolders]";
    client()->releaseKnownFolders();
  });
}

// Follows the same send, reset and retry as claimTask(), but without checks in between, since no
// later request replaces a release.
void FpeSenderImpl::releaseTask() {
  try {
    try {
      sendKnownFolderRelease();
      return;
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      KIV_LOG_INFO << "[releaseKnownFolders] first attempt failed, resetting connection and retrying";
    }
    reset();
    try {
      sendKnownFolderRelease();
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      const std::string diagnostic = currentExceptionDiagnosticInformation();
      closeAfterFailure();
      KIV_LOG_ERROR << "[releaseKnownFolders] failed after retry: " << diagnostic;
    }
  } catch (const boost::thread_interrupted&) {
    // Passed on from both levels so that the executor can end its thread; every other exception
    // stops here, leaving the next task free to run.
    throw;
  } catch (...) {
    KIV_LOG_ERROR << "[releaseKnownFolders] failed: " << currentExceptionDiagnosticInformation();
  }
}

}  // namespace kiv
