// The extension's server of the engine's pushes (TarnelToFileProviderExtension on "TarnelToFpe"):
// each call is checked, logged and handed to the delegate on the global queue, so that the server
// thread is free for the next call at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TarnelToFileProviderExtension.h"
#include "platform/fileprovider/fileprovider.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

class ThriftService;

// One operation per pushed call, same names and arguments. Calls arrive on threads of the global
// queue, two of them possibly at once and in another order than sent: receivers guard their state.
class TarnelToFpeDelegate {
 public:
  virtual ~TarnelToFpeDelegate() = default;
  virtual void reportFetchItemContentsError(int64_t inodeId, FetchItemContentsError::type errorCode) = 0;
  virtual void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                               const std::string& sysPath) = 0;
  virtual void reportFetchItemContentsProgress(int64_t inodeId, int64_t bytesCompleted,
                                               int64_t totalBytes) = 0;
  virtual void reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata, bool shouldFetchContent,
                                        const std::string& fpeInstanceId) = 0;
  virtual void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t inodeId,
                                                                   const std::string& fpeInstanceId) = 0;
  virtual void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                                    const std::string& fpeInstanceId) = 0;
  virtual void zipFolderContentsResponse(int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                         const std::string& contentHash) = 0;
  virtual void unzipPackageResponse(int64_t unzipRequestId, ZipUnzipErrorReason::type errorCode) = 0;
  virtual void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) = 0;
  virtual void reportFolderChangeEnumerationResponse(
      const ChangeEnumerationResponse& enumerationResponse) = 0;
  virtual void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse) = 0;
  virtual void reportWorkingSetChangeEnumerationResponse(
      const ChangeEnumerationResponse& enumerationResponse) = 0;
  virtual void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                            EnumerationError::type errorCode) = 0;
  virtual void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) = 0;
  virtual void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                                EnumerationError::type errorCode) = 0;
  virtual void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) = 0;
  virtual void setFPEBlockedProcesses(const std::vector<std::string>& processNames) = 0;
  virtual void reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, int64_t progress) = 0;
  virtual void setSpotlightSearchIntegrationEnabled(bool enabled) = 0;
  virtual void setMacKnownFolderRedirectionEnabled(bool enabled) = 0;
  virtual void claimKnownFolders(int64_t parentFolderInodeId) = 0;
  virtual void releaseKnownFolders() = 0;
};

// Runs on the server thread. Enumeration results and errors and upload progress are dropped while
// the domain is disconnected. A push whose inode, request id or byte count is negative, one whose
// item record is missing, or a fetch completion without its path, is dropped with a warning: the
// receivers count them unsigned and look the item up.
// With the delegate gone, each call logs "Ignoring <call>" and is lost.
class TarnelToFpeServiceHandler : public TarnelToFileProviderExtensionIf,
                                  public std::enable_shared_from_this<TarnelToFpeServiceHandler> {
 public:
  TarnelToFpeServiceHandler(std::weak_ptr<TarnelToFpeDelegate> delegate, kp::fileprovider::Domain domain);

  // The IPC manager restores a delegate that was lost.
  void setDelegate(std::weak_ptr<TarnelToFpeDelegate> delegate);
  std::shared_ptr<TarnelToFpeDelegate> delegate() const;

  void reportFetchItemContentsError(const int64_t inodeId,
                                    const FetchItemContentsError::type errorCode) override;
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& nodeMetadata,
                                       const std::string& sysPath) override;
  void reportFetchItemContentsProgress(const int64_t inodeId, const int64_t bytesCompleted,
                                       const int64_t totalBytes) override;
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& nodeMetadata, const bool shouldFetchContent,
                                const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingInodeId(const int64_t inodeId,
                                                           const std::string& fpeInstanceId) override;
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& fpeInstanceId) override;
  void zipFolderContentsResponse(const int64_t zipRequestId, const ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override;
  void unzipPackageResponse(const int64_t unzipRequestId, const ZipUnzipErrorReason::type errorCode) override;
  void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse) override;
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse) override;
  void reportWorkingSetChangeEnumerationResponse(
      const ChangeEnumerationResponse& enumerationResponse) override;
  void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                    const EnumerationError::type errorCode) override;
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                        const EnumerationError::type errorCode) override;
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest) override;
  void setFPEBlockedProcesses(const std::vector<std::string>& processNames) override;
  void reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata, const int64_t progress) override;
  void setSpotlightSearchIntegrationEnabled(const bool enabled) override;
  void setMacKnownFolderRedirectionEnabled(const bool enabled) override;
  void claimKnownFolders(const int64_t parentFolderInodeId) override;
  void releaseKnownFolders() override;

 private:
  // False, with the info line, when the domain is disconnected.
  bool deliverWhileDisconnected(const char* call) const;
  // False, with a warning, when a value the receivers count unsigned is negative.
  static bool nonNegative(const char* call, const char* what, int64_t value);
  // False, with a warning, when the call came without its item record.
  template <typename Record>
  static bool hasRecord(const char* call, const Record& record);
  void notifyDelegate(const char* methodName, std::function<void(TarnelToFpeDelegate&)> execute);

  mutable Mutex mutex_;
  std::weak_ptr<TarnelToFpeDelegate> delegate_ KIV_GUARDED_BY(mutex_);
  const kp::fileprovider::Domain domain_;
};

// The running server; nullptr when it does not start (its cause logged).
class TarnelToFpeService {
 public:
  static std::unique_ptr<TarnelToFpeService> start(std::weak_ptr<TarnelToFpeDelegate> delegate,
                                                   const kp::fileprovider::Domain& domain);
  // Stops the server (stop()).
  ~TarnelToFpeService();
  void stop();
  TarnelToFpeServiceHandler& handler() { return *handler_; }

 private:
  TarnelToFpeService(std::shared_ptr<TarnelToFpeServiceHandler> handler,
                     std::shared_ptr<ThriftService> service);
  std::shared_ptr<TarnelToFpeServiceHandler> handler_;
  std::shared_ptr<ThriftService> service_;
};

}  // namespace kiv::extension
