/*
 * Carries collaboration calls from the extension to the sync application in two ways. Direct calls
 * go through one template that checks the network, fetches the client, makes the call and turns
 * whatever fails into an FpeError. Started requests send such a call to get a request id, store
 * the caller's handler under it, and let a timer ask for the answer until it is final or too old.
 * The pending map and the scheduling flag belong to the serial queue, where polling and the
 * handlers of stored requests also run.
 */
#include "FileProviderExt/IWorkUtils/iworkengineproxy.h"

#include <exception>
#include <utility>
#include <vector>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/engineipc.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

namespace {

constexpr std::int64_t kProgressUnits = 100;
constexpr std::int32_t kReturnCodeDone = 0;
constexpr std::int32_t kReturnCodeFailed = 2;

// Our errors as they are; the sync application's declared exceptions as their error values;
// anything else (the transport, a reply without its result) as the peer being out of reach.
FpeError asFpeError(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception gets its type back, so that the handlers below can sort
  // it. Their order matters: an FpeError must be matched before the general case, or it could lose
  // its own domain and code.
  try {
    std::rethrow_exception(error);
  } catch (const FpeError& e) {
    return e;
  } catch (const std::exception& e) {
    if (auto value = shellErrorValue(e)) {
      return *value;
    }
    // The transport's own text is kept in the user info, where describe() finds it for the log.
    return FpeError(kp::fileprovider::kFileProviderErrorDomain, kp::fileprovider::code::kServerUnreachable,
                    {{"NSDebugDescription", e.what()}});
  } catch (...) {
    return FpeError::serverUnreachable();
  }
}

// Adds the debug text in parentheses when there is one: "X" with the debug text "refused" becomes
// "X (refused)".
std::string describe(const FpeError& error) {
  const auto debug = error.userInfo().find("NSDebugDescription");
  return std::string(error.what()) + (debug == error.userInfo().end() ? "" : " (" + debug->second + ")");
}

}  // namespace

// The manager is held weakly, so the proxy does not keep it alive; each direct call has to lock it
// anew. The proxy itself must be owned by a shared_ptr: polling takes weak_from_this(), which is
// empty otherwise, and the timer would then return without polling.
IWorkEngineProxy::IWorkEngineProxy(std::weak_ptr<IPCManager> ipcManager,
                                   std::shared_ptr<const kp::net::Reachability> networkReachability,
                                   CollabClock clock)
    : ipcManager_(std::move(ipcManager)),
      networkReachability_(std::move(networkReachability)),
      clock_(clock ? std::move(clock) : CollabClock([] { return std::chrono::system_clock::now(); })),
      queue_(kp::dispatch::Queue::serial("iwork_engine_proxy")) {
  KIVFP_LOG_INFO << "IWorkEngineProxy initialized";
}

// The return type is deduced from the body, so this definition has to stay above the methods that
// use it. Everything that can fail sits inside the try, which is why callers have just FpeError to
// handle.
template <class Call>
auto IWorkEngineProxy::direct(const std::string& failureText, Call&& call) {
  try {
    // Checked before the manager is even locked, so an offline caller gets -1009 whether or not
    // the sync application runs. A null reachability counts as offline.
    if (!networkReachability_ || !networkReachability_->isReachable()) {
      throw FpeError(kURLErrorDomain, kURLErrorNotConnectedToInternet);
    }
    const auto ipcManager = ipcManager_.lock();
    if (!ipcManager) {
      throw FpeError::serverUnreachable();
    }
    // Only the client lookup runs on the manager's queue; the call follows after that hop has
    // returned, so a slow answer does not hold the queue. When poll() is the caller, the hop nests
    // inside queue_, so work on the manager's queue must not wait for queue_.
    const auto client = ipcManager->queue().syncValue([&] { return ipcManager->getFpeToEngineClient(); });
    return call(*client);
  } catch (...) {
    const FpeError error = asFpeError(std::current_exception());
    KIVFP_LOG_ERROR << failureText << describe(error);
    // Callers get the converted error, not the one that was caught, already logged.
    throw error;
  }
}

IWorkEngineProxy::Data IWorkEngineProxy::getFileInfo(const CollabFileInfo& fileInfo, bool canConnectToKiv) {
  Data info = direct("Error while getting file info: ", [&](EngineIPC& client) {
    Data result;
    client.getFileInfo(result, fileInfo, canConnectToKiv);
    return result;
  });
  // Goes through describeCollabData so that tokens and ids in the map are masked in the log; the
  // caller gets them whole.
  KIVFP_LOG_INFO << "got file info=" << describeCollabData(info);
  return info;
}

std::string IWorkEngineProxy::getKivId(const CollabFileInfo& fileInfo) {
  const std::string described = describeCollabFileInfo(fileInfo);
  KIVFP_LOG_INFO << "getKivId called for " << described;
  return direct("Error while sending request to get kiv id " + described + ": ", [&](EngineIPC& client) {
    std::string result;
    client.getKivId(result, fileInfo);
    return result;
  });
}

std::string IWorkEngineProxy::getKivCollaboratorsUrl(const CollabFileInfo& fileInfo) {
  return direct(
      "Error while trying to get Kiv Collaborators URL for " + describeCollabFileInfo(fileInfo) + ": ",
      [&](EngineIPC& client) {
        std::string result;
        client.getKivCollaboratorsUrl(result, fileInfo);
        return result;
      });
}

std::int64_t IWorkEngineProxy::sendRequestToFetchLatestRevision(const CollabFileInfo& fileInfo) {
  return direct("Error while sending request to fetch latest revision: ",
                [&](EngineIPC& client) { return client.sendRequestToFetchLatestRevision(fileInfo); });
}

std::int64_t IWorkEngineProxy::sendRequestToRefreshSharingState(const CollabFileInfo& fileInfo) {
  return direct("Error while sending request to refresh sharing state: ",
                [&](EngineIPC& client) { return client.sendRequestToRefreshSharingState(fileInfo); });
}

std::int64_t IWorkEngineProxy::sendRequestToGetAccessToken(const CollabFileInfo& fileInfo,
                                                           const std::string& grantType,
                                                           const std::string& collabEnv) {
  return direct("Error while sending request to get access token: ", [&](EngineIPC& client) {
    return client.sendRequestToGetAccessToken(fileInfo, grantType, collabEnv);
  });
}

std::int64_t IWorkEngineProxy::sendRequestToFetchPrivacyState(const CollabFileInfo& fileInfo) {
  return direct("Error while sending request to fetch privacy state: ",
                [&](EngineIPC& client) { return client.sendRequestToFetchPrivacyState(fileInfo); });
}

CollabResponse IWorkEngineProxy::getResponseForRequestId(std::int64_t requestId) {
  return direct(
      "Error while sending request to get response for request id " + std::to_string(requestId) + ": ",
      [&](EngineIPC& client) {
        CollabResponse response;
        client.getResponseForRequestId(response, requestId);
        return response;
      });
}

// Still blocks for the call like the other direct ones, but swallows the FpeError, so a caller
// cannot tell whether the notice arrived.
void IWorkEngineProxy::notifyDocumentIsInUseWithTimeout(const CollabFileInfo& fileInfo, double timeout) {
  try {
    direct("Error while trying to notify that " + describeCollabFileInfo(fileInfo) + " is in use for " +
               std::to_string(timeout) + " more seconds: ",
           [&](EngineIPC& client) {
             client.notifyDocumentIsInUseWithTimeout(fileInfo, timeout);
             return true;
           });
  } catch (const FpeError&) {
    // Logged by direct(); nobody waits for this one.
  }
}

// Common start of the four polled requests. `send` runs synchronously on the caller's thread and
// yields the request id; with an id the handler moves into the pending map, without one it runs
// here, before the return.
std::shared_ptr<kp::Progress> IWorkEngineProxy::startRequest(const char* name, const CollabFileInfo& fileInfo,
                                                             const std::function<std::int64_t()>& send,
                                                             CompletionHandler handler) {
  struct Texts {
    const char* entry;
    const char* sender;
    const char* started;
  };
  // Looked up with at(), which throws std::out_of_range for a name that is not listed, so a new
  // kind of request needs its entry here as well as its method.
  static const std::map<std::string, Texts> kTexts = {
      {"fetchLatestRevision",
       {"fetchLatestRevisionForItemInfo called for ", "sendRequestToFetchLatestRevision",
        "Got request ID from sendRequestToFetchLatestRevision: "}},
      {"refreshSharingState",
       {"refreshSharingStateForItemInfo called for ", "sendRequestToRefreshSharingState",
        "Got request ID from refreshSharingStateForItemInfo: "}},
      {"fetchPrivacyState",
       {"fetchPrivacyStateWithCompletionHandler called for ", "sendRequestToFetchPrivacyState",
        "Got request ID from sendRequestToFetchPrivacyStateForItemInfo: "}},
      {"getCollabAccessToken",
       {"getCollabAccessToken called for ", "sendRequestToGetAccessToken",
        "Got request ID from sendRequestToGetAccessToken: "}},
  };
  const Texts& texts = kTexts.at(name);
  KIVFP_LOG_INFO << texts.entry << describeCollabFileInfo(fileInfo);
  auto progress = std::make_shared<kp::Progress>(kProgressUnits);
  std::int64_t requestId = 0;
  try {
    requestId = send();
  } catch (const FpeError& error) {
    // direct() has already logged the cause; this line tells which request ended because of it.
    KIVFP_LOG_ERROR << texts.sender << " returned nil, calling completion handler";
    // Set before the handler runs, so a handler that looks at the progress finds it complete.
    progress->setCompletedUnitCount(kProgressUnits);
    // Callers of requests get URL errors only. An error already in that domain keeps its code, so
    // offline stays -1009; one from another domain, such as -1004 for an unreachable sync
    // application, becomes -1001.
    handler(std::nullopt,
            FpeError(kURLErrorDomain, error.domain() == kURLErrorDomain ? error.code() : kURLErrorTimedOut));
    return progress;
  }
  KIVFP_LOG_INFO << texts.started << requestId;
  submitRequest(requestId, progress, std::move(handler));
  return progress;
}

std::shared_ptr<kp::Progress> IWorkEngineProxy::fetchLatestRevision(const CollabFileInfo& fileInfo,
                                                                    CompletionHandler handler) {
  // Capturing by reference is fine in these four methods because startRequest() calls the lambda
  // before it returns and does not store it.
  return startRequest(
      "fetchLatestRevision", fileInfo, [&] { return sendRequestToFetchLatestRevision(fileInfo); },
      std::move(handler));
}

std::shared_ptr<kp::Progress> IWorkEngineProxy::refreshSharingState(const CollabFileInfo& fileInfo,
                                                                    CompletionHandler handler) {
  return startRequest(
      "refreshSharingState", fileInfo, [&] { return sendRequestToRefreshSharingState(fileInfo); },
      std::move(handler));
}

std::shared_ptr<kp::Progress> IWorkEngineProxy::fetchPrivacyState(const CollabFileInfo& fileInfo,
                                                                  CompletionHandler handler) {
  return startRequest(
      "fetchPrivacyState", fileInfo, [&] { return sendRequestToFetchPrivacyState(fileInfo); },
      std::move(handler));
}

std::shared_ptr<kp::Progress> IWorkEngineProxy::getCollabAccessToken(const CollabFileInfo& fileInfo,
                                                                     const std::string& grantType,
                                                                     const std::string& environment,
                                                                     CompletionHandler handler) {
  return startRequest(
      "getCollabAccessToken", fileInfo,
      [&] { return sendRequestToGetAccessToken(fileInfo, grantType, environment); }, std::move(handler));
}

// Unlike the polled requests, this hands over the error with its own domain, so an unreachable
// sync application shows as such and not as a timeout.
void IWorkEngineProxy::getCollaboratorsUrl(
    const CollabFileInfo& fileInfo,
    const std::function<void(std::optional<std::string>, std::optional<FpeError>)>& handler) {
  std::optional<std::string> url;
  try {
    url = getKivCollaboratorsUrl(fileInfo);
  } catch (const FpeError& error) {
    KIVFP_LOG_ERROR << "getKivCollaboratorsUrl returned nil, calling completion handler";
    handler(std::nullopt, error);
    return;
  }
  // Outside the try, so that an FpeError thrown by the handler itself is not taken for a failed
  // call, which would run the handler a second time.
  handler(std::move(url), std::nullopt);
}

// Codes 3 and 5 both mean offline to the caller (-1009), 4 a missing file and 6 a cancelled
// operation, the one result outside the URL domain. Any other code, 0 included, gives -1.
FpeError IWorkEngineProxy::errorForCode(std::int32_t errorCode) {
  switch (errorCode) {
    case 3:
    case 5:
      return FpeError(kURLErrorDomain, kURLErrorNotConnectedToInternet);
    case 4:
      return FpeError(kURLErrorDomain, kURLErrorFileDoesNotExist);
    case 6:
      return FpeError(kp::fileprovider::kCocoaErrorDomain, kCocoaErrorUserCancelled);
    default:
      return FpeError(kURLErrorDomain, kURLErrorUnknown);
  }
}

std::size_t IWorkEngineProxy::pendingRequestCount() {
  // Waits its turn on the serial queue, so it blocks while a poll is running and must not be
  // called from a stored request's handler, which already runs there.
  return queue_->syncValue([this] { return pendingRequests_.size(); });
}

void IWorkEngineProxy::submitRequest(std::int64_t requestId, std::shared_ptr<kp::Progress> progress,
                                     CompletionHandler handler) {
  // The clock is read here, so the time allowed counts from the arrival of the id, not from the
  // caller's first call.
  auto request =
      std::make_shared<IWorkEngineProxyRequest>(requestId, std::move(handler), std::move(progress), clock_());
  KIVFP_LOG_INFO << "request id received = " << requestId;
  // Storing and scheduling form one step on the queue. Were they apart, a poll ending in between
  // could act on a half-made change. As it is, either the poll still to come finds the request in
  // the map, or polling has stopped and the flag is clear, so a new timer starts. Capturing by
  // reference works because sync() waits.
  queue_->sync([&] {
    pendingRequests_[requestId] = std::move(request);
    schedulePollingIfNeeded();
  });
}

// Keeps at most one timer outstanding, however many requests are pending; each round serves them
// all.
void IWorkEngineProxy::schedulePollingIfNeeded() {
  if (isPollingScheduled_) {
    KIVFP_LOG_INFO << "Polling already scheduled, doing nothing.";
    return;
  }
  isPollingScheduled_ = true;
  KIVFP_LOG_INFO << "Polling scheduled.";
  // The weak pointer lets the proxy be destroyed while a timer is outstanding; the block then ends
  // without touching it. The wait happens on the global queue, leaving queue_ free until the poll
  // itself.
  kp::dispatch::Queue::global().asyncAfter(kMinPollingInterval, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) {
      return;
    }
    self->queue_->sync([&] {
      self->poll();
      // Must be cleared before the call below, which would otherwise see polling as scheduled and
      // return, ending it with requests still pending. Since the next timer starts only after this
      // poll, rounds lie at least 250 ms apart, plus the time the calls take.
      self->isPollingScheduled_ = false;
      if (!self->pendingRequests_.empty()) {
        self->schedulePollingIfNeeded();
      } else {
        KIVFP_LOG_INFO << "No pending requests, polling suspended.";
      }
    });
  });
}

void IWorkEngineProxy::poll() {
  KIVFP_LOG_INFO << "polling for responses";
  // The ids are copied first because entries are erased during the round, and erasing the current
  // one would break an iteration over the map itself.
  std::vector<std::int64_t> ids;
  for (const auto& [id, request] : pendingRequests_) {
    ids.push_back(id);
  }
  for (const auto id : ids) {
    const auto found = pendingRequests_.find(id);
    if (found == pendingRequests_.end()) {
      continue;
    }
    // Bounded: a sync application that never gives a final answer must not keep the request (and
    // the application waiting on it) forever.
    if (clock_() - found->second->startedAt >= kMaxPendingTime) {
      // Takes its own reference before the erase, which drops the map's; the handler and progress
      // are needed afterwards.
      const auto request = found->second;
      pendingRequests_.erase(found);
      KIVFP_LOG_WARNING << "No final answer for request id " << id << " within " << kMaxPendingTime.count()
                        << " s, giving up";
      request->progress->setCompletedUnitCount(kProgressUnits);
      request->completionHandler(std::nullopt, FpeError(kURLErrorDomain, kURLErrorTimedOut));
      continue;
    }
    KIVFP_LOG_INFO << "polling for requestId: " << id;
    // Stays empty when the call throws, so one failed poll costs a round, not the request; the age
    // check above still ends it in time.
    std::optional<CollabResponse> response;
    try {
      response = getResponseForRequestId(id);
    } catch (const FpeError&) {
      // Logged; the request stays pending.
    }
    if (response) {
      processResponse(*response, id);
    }
  }
}

void IWorkEngineProxy::processResponse(const CollabResponse& response, std::int64_t requestId) {
  KIVFP_LOG_INFO << "Received response " << describeCollabResponse(response);
  // Only 0 and 2 are final. Any other code, such as 1, leaves the request in the map for the next
  // round.
  if (response.returnCode != kReturnCodeFailed && response.returnCode != kReturnCodeDone) {
    return;
  }
  const auto found = pendingRequests_.find(requestId);
  if (found == pendingRequests_.end()) {
    KIVFP_LOG_INFO << "Response for request id " << requestId << " that is no longer pending";
    return;
  }
  const auto request = found->second;
  // Erased before the handler runs, so the request is already off the list when its owner hears of
  // it and cannot be completed again.
  pendingRequests_.erase(found);
  if (response.returnCode == kReturnCodeFailed) {
    // Complete here too, so that whoever holds the progress sees the request over.
    request->progress->setCompletedUnitCount(kProgressUnits);
    request->completionHandler(std::nullopt, errorForCode(response.errorCode));
    return;
  }
  request->progress->setCompletedUnitCount(kProgressUnits);
  // Success without data gives the handler two empty values, so an absent error, not present data,
  // is the sign of success.
  request->completionHandler(response.__isset.data ? std::optional<Data>(response.data) : std::nullopt,
                             std::nullopt);
}

}  // namespace kiv::extension
