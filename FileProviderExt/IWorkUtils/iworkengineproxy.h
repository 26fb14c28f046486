// The iWork collaboration feature's one path to the sync application: direct calls, and requests
// that the sync application answers later under a request id, which the proxy polls for until a
// final answer comes (or the time allowed for one has passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FileProviderExt/fperror.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/progress.h"
#include "platform/net/reachability.h"
#include "shell_types.h"

namespace kiv::extension {

class IPCManager;

inline constexpr char kURLErrorDomain[] = "NSURLErrorDomain";
inline constexpr std::int64_t kURLErrorUnknown = -1;
inline constexpr std::int64_t kURLErrorTimedOut = -1001;
inline constexpr std::int64_t kURLErrorNotConnectedToInternet = -1009;
inline constexpr std::int64_t kURLErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t kCocoaErrorUserCancelled = 3072;

// Time as the collaboration data keeps it (token expiry, documents in use); tests set their own.
using CollabClock = std::function<std::chrono::system_clock::time_point()>;

// One started request, pending until its final answer.
struct IWorkEngineProxyRequest {
  using CompletionHandler =
      std::function<void(std::optional<std::map<std::string, std::string>>, std::optional<FpeError>)>;
  IWorkEngineProxyRequest(std::int64_t requestId, CompletionHandler completionHandler,
                          std::shared_ptr<kp::Progress> progress,
                          std::chrono::system_clock::time_point startedAt)
      : requestId(requestId),
        completionHandler(std::move(completionHandler)),
        progress(std::move(progress)),
        startedAt(startedAt) {}

  const std::int64_t requestId;
  const CompletionHandler completionHandler;
  const std::shared_ptr<kp::Progress> progress;  // 100 units
  const std::chrono::system_clock::time_point startedAt;
};

// Thread-safe. Direct calls block their caller for the sync application's answer and throw
// FpeError: NSURLErrorDomain -1009 when the internet cannot be reached (without calling),
// NSFileProviderErrorDomain -1004 when the sync application cannot, the call's own error else.
// A request's completion runs exactly once: before the starting call returns when the request
// cannot start, else later on the proxy's queue, where completions must not call back into the
// proxy synchronously. Locks are taken in one order: queue, then the IPC manager's queue.
class IWorkEngineProxy : public std::enable_shared_from_this<IWorkEngineProxy> {
 public:
  using Data = std::map<std::string, std::string>;
  using CompletionHandler = IWorkEngineProxyRequest::CompletionHandler;

  static constexpr std::chrono::milliseconds kMinPollingInterval{250};
  // A request without a final answer after this long completes with NSURLErrorDomain -1001.
  static constexpr std::chrono::seconds kMaxPendingTime{120};

  // Without a clock, the system clock.
  IWorkEngineProxy(std::weak_ptr<IPCManager> ipcManager,
                   std::shared_ptr<const kp::net::Reachability> networkReachability,
                   CollabClock clock = nullptr);
  IWorkEngineProxy(const IWorkEngineProxy&) = delete;
  IWorkEngineProxy& operator=(const IWorkEngineProxy&) = delete;

  std::chrono::system_clock::time_point now() const { return clock_(); }

  // Direct calls.
  Data getFileInfo(const CollabFileInfo& fileInfo, bool canConnectToKiv);
  std::string getKivId(const CollabFileInfo& fileInfo);
  std::string getKivCollaboratorsUrl(const CollabFileInfo& fileInfo);
  std::int64_t sendRequestToFetchLatestRevision(const CollabFileInfo& fileInfo);
  std::int64_t sendRequestToRefreshSharingState(const CollabFileInfo& fileInfo);
  std::int64_t sendRequestToGetAccessToken(const CollabFileInfo& fileInfo, const std::string& grantType,
                                           const std::string& collabEnv);
  std::int64_t sendRequestToFetchPrivacyState(const CollabFileInfo& fileInfo);
  CollabResponse getResponseForRequestId(std::int64_t requestId);
  // Failures are only logged.
  void notifyDocumentIsInUseWithTimeout(const CollabFileInfo& fileInfo, double timeout);

  // Requests: each returns its progress (100 units).
  std::shared_ptr<kp::Progress> fetchLatestRevision(const CollabFileInfo& fileInfo,
                                                    CompletionHandler handler);
  std::shared_ptr<kp::Progress> refreshSharingState(const CollabFileInfo& fileInfo,
                                                    CompletionHandler handler);
  std::shared_ptr<kp::Progress> fetchPrivacyState(const CollabFileInfo& fileInfo, CompletionHandler handler);
  std::shared_ptr<kp::Progress> getCollabAccessToken(const CollabFileInfo& fileInfo,
                                                     const std::string& grantType,
                                                     const std::string& environment,
                                                     CompletionHandler handler);
  // Calls the handler before it returns.
  void getCollaboratorsUrl(
      const CollabFileInfo& fileInfo,
      const std::function<void(std::optional<std::string>, std::optional<FpeError>)>& handler);

  // The error a failed answer's errorCode stands for.
  static FpeError errorForCode(std::int32_t errorCode);
  std::size_t pendingRequestCount();

 private:
  // Asks the reachability, gets the client and runs the call; logs `failureText` + the error and
  // throws it as an FpeError on failure.
  template <class Call>
  auto direct(const std::string& failureText, Call&& call);
  std::shared_ptr<kp::Progress> startRequest(const char* name, const CollabFileInfo& fileInfo,
                                             const std::function<std::int64_t()>& send,
                                             CompletionHandler handler);
  void submitRequest(std::int64_t requestId, std::shared_ptr<kp::Progress> progress,
                     CompletionHandler handler);
  // On queue_.
  void schedulePollingIfNeeded();
  void poll();
  void processResponse(const CollabResponse& response, std::int64_t requestId);

  const std::weak_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<const kp::net::Reachability> networkReachability_;
  const CollabClock clock_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only.
  std::map<std::int64_t, std::shared_ptr<IWorkEngineProxyRequest>> pendingRequests_;
  bool isPollingScheduled_ = false;
};

}  // namespace kiv::extension
