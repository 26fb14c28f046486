// The queued sender to the File Provider extension: connects lazily, closes on a failed call and
// reconnects with the next one, and runs every call on its executor "FpeSender".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class ExitSignal;

// Guarantees: operations copy their arguments and return at once; one worker thread runs the
// calls one at a time in the order they were queued; a queued call that fails (no extension,
// broken connection, any exception) closes the connection, is logged with its name and is
// dropped, and the sender goes on with the next. After the exit signal no connection is opened
// and queued calls are not run. `exitSignal` must outlive the sender.
// A send and a close of one connection never overlap: reset(), close(), a new channel and the
// destructor first wake the send in flight (its socket is shut down, so it fails at once even
// when the extension reads nothing, and is logged as not sent) and wait for it to leave. Every
// message therefore arrives whole on the connection it was sent on, or is reported as not sent.
class FpeSenderImpl : public FpeSender, private NonCopyable {
 public:
  explicit FpeSenderImpl(ExitSignal& exitSignal);
  // Wakes the send in flight, stops the executor (queued calls are not run), then closes the
  // connection.
  ~FpeSenderImpl() override;

  void reportFetchItemContentsError(int64_t inodeId, FetchItemContentsError::type errorCode) override;
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                       const std::string& sysPath) override;
  void reportFetchItemContentsProgress(int64_t inodeId, int64_t bytesCompleted, int64_t totalBytes) override;
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata, bool shouldFetchContent,
                                const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t inodeId,
                                                           const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& fpeInstanceId) override;
  void zipFolderContentsResponse(int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(int64_t unzipRequestId, ZipUnzipErrorReason::type errorCode) override;
  void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse) override;
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportWorkingSetChangeEnumerationResponse(
      const ChangeEnumerationResponse& enumerationResponse) override;
  void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                    EnumerationError::type errorCode) override;
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                        EnumerationError::type errorCode) override;
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void setFPEBlockedProcesses(const std::vector<std::string>& processNames) override;
  void reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, int64_t progress) override;
  void setSpotlightSearchIntegrationEnabled(bool enabled) override;
  void setMacKnownFolderRedirectionEnabled(bool enabled) override;
  // Marks the claim pending and queues its delivery, which is retried once after a reset. Of
  // several claims queued before one is delivered, only one reaches the extension: the latest.
  void claimKnownFolders(int64_t parentFolderInodeId) override;
  // Queued; retried once after a reset.
  void releaseKnownFolders() override;

  bool getIsConnected() override;
  // Ends the send in flight as close() does, then closes the connection and opens it again.
  FpeConnectResult reset() override;
  // Replacing a channel first ends the use of the old one as close() does; the new one is not
  // opened. The owner of a channel takes it back with empty pointers before it closes it.
  void addClientAndThriftSender(std::shared_ptr<TarnelToFileProviderExtensionIf> client,
                                std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
  // Checks neither the flag nor the exit signal.
  virtual FpeConnectResult connectWithExistingLock() KIV_REQUIRES(connectionMutex_);
  // Wakes the send in flight and waits for it to leave, then closes the connection. Not on the
  // executor's thread.
  virtual void close();
  // The caller keeps sends from overlapping it.
  virtual void closeWithExistingLock() KIV_REQUIRES(connectionMutex_);

 private:
  // Opens the connection unless it is open, a close is waiting or the exit signal has fired;
  // never throws.
  void checkConnection() KIV_REQUIRES(sendMutex_);
  // Makes the send in flight fail at once and waits for it to leave; sendMutex_ is then held,
  // which keeps the next one from starting.
  void stopSending() KIV_ACQUIRE(sendMutex_) KIV_EXCLUDES(connectionMutex_);
  // Wakes a read or write blocked on the connection.
  void interruptTransport() KIV_REQUIRES(connectionMutex_);
  // One attempt of a queued call, on the executor: the lazy connect, then `call`.
  void sendOnce(const std::function<void()>& call);
  // On the executor after a failed attempt: closes the connection it ran on, unless a reset or
  // close has replaced that one already.
  void closeAfterFailure();
  // Queues one call; `name` is used only in the failure record.
  void sendAsyncTarnelToFpeIpc(const std::string& name, std::function<void()> call);
  void claimTask(int64_t parentFolderInodeId);
  void sendKnownFolderClaimAndClearPending(int64_t parentFolderInodeId);
  // The claim of `parentFolderInodeId` is still the one to deliver.
  bool isClaimPending(int64_t parentFolderInodeId) const;
  void releaseTask();
  void sendKnownFolderRelease();
  // The stored client, or an exception that fails the call when there is none yet.
  std::shared_ptr<TarnelToFileProviderExtensionIf> client();
  void openTransport() KIV_REQUIRES(connectionMutex_);

  ExitSignal& exitSignal_;
  // Held by each attempt on the executor, and by whoever closes or replaces the connection, so
  // that no close overlaps a send. Taken before connectionMutex_.
  Mutex sendMutex_;
  Mutex connectionMutex_;
  std::shared_ptr<TarnelToFileProviderExtensionIf> client_ KIV_GUARDED_BY(connectionMutex_);
  std::shared_ptr<apache::thrift::transport::TTransport> transport_ KIV_GUARDED_BY(connectionMutex_);
  bool connected_ KIV_GUARDED_BY(connectionMutex_) = false;
  // A close waits for the send in flight: the lazy connect opens nothing until it is done.
  bool stopWaiting_ KIV_GUARDED_BY(connectionMutex_) = false;
  // Counts the opens, so that a failed attempt closes only the connection it ran on.
  std::uint64_t opens_ KIV_GUARDED_BY(connectionMutex_) = 0;
  // Executor only: opens_ as the last attempt found it.
  std::uint64_t attemptOpens_ = 0;
  // Makes "set the latest claim" and "clear the delivered claim" whole steps, so that a claim made
  // while another is being delivered is not cleared with it.
  mutable Mutex claimMutex_;
  // Last member: stopped before anything above is released.
  TaskExecutor executor_;
};

}  // namespace kiv
