/*
 * Loads the recent items in batches and merges them into the shared RecentsData. requestRecents
 * clears the list and sends one request from a main-loop task; an answer enters through
 * recentsRequest, which checks and counts it and posts merge to the main loop, where list and view
 * change. After a full batch a timer waits for the next one and ends the request if none comes.
 * current_ names the one request whose answers count, and mutex_ guards it together with batches_
 * and the invocation counts.
 */
#include "ui/Recents/recentsrequester.h"

#include <utility>

#include "platform/foundation/formatters.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_constants.h"
#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace kp = kiv::platform;

RecentsRequester::Environment RecentsRequester::applicationEnvironment(std::weak_ptr<SyncAppLink> link) {
  Environment environment;
  // The closures hold the link weakly, so an environment never keeps it alive.
  environment.hasLink = [link] { return synclink::available(link); };
  environment.send = [link](std::shared_ptr<AsyncRequest> request, double waitSeconds) {
    return synclink::performRequest(link, std::move(request), waitSeconds);
  };
  environment.main = [](Task task) { kp::ui::Application::shared().performOnMain(std::move(task)); };
  environment.afterOnMain = [](double seconds, Task task) {
    // The timer belongs to the request manager's environment; when it fires, the task is still
    // handed to the main loop, because it touches main-thread state.
    AsyncRequestManager::applicationEnvironment().after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)),
        [task = std::move(task)] { kp::ui::Application::shared().performOnMain(task); });
  };
  environment.now = [] { return kp::continuousSeconds(); };
  return environment;
}

// The list gets the environment's clock, so its stamps compare directly with the now() of the
// cache check. environment_ has to be initialised before recentsData_ for this.
RecentsRequester::RecentsRequester(Environment environment)
    : environment_(std::move(environment)), recentsData_(std::make_shared<RecentsData>(environment_.now)) {}

std::map<std::int32_t, std::int32_t> RecentsRequester::recentsRequestInvocationCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recentsRequestInvocationCount_;
}

void RecentsRequester::requestRecents() {
  LUM_LOG_INFO << "User requested recents.";
  if (!environment_.hasLink()) {
    LUM_LOG_INFO << "No SyncIPC.";
    return;
  }
  const double now = environment_.now();
  // The bound is inclusive: a list stamped at 100 is reused up to and including 100 +
  // kCacheSeconds. Without a stamp the check is passed over.
  if (recentsData_->updateTime && now <= *recentsData_->updateTime + kCacheSeconds) {
    LUM_LOG_INFO << "Using cached recents.";
    return;
  }
  if (recentsRequestInProgress_) {
    LUM_LOG_INFO << "Recents request already in progress.";
    return;
  }
  recentsRequestInProgress_ = true;
  // Stamped before the list is cleared, so observers told of the clearing already see the new
  // time. Clearing also makes the first batch start a new list instead of being appended to the
  // old one.
  recentsData_->updateTime = now;
  recentsData_->setRecentsUnstamped(std::nullopt);
  std::weak_ptr<RecentsRequester> weak = weak_from_this();
  environment_.main([weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    auto request = std::make_shared<RecentsRequest>(std::weak_ptr<RecentsRequestDelegate>(self));
    {
      // Must precede the send, since recentsRequest drops answers of any request that is not
      // current_. The lock ends before the send because an answer arriving meanwhile takes the
      // same mutex.
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->current_ = request;
    }
    // A request that could not be sent will bring no answer, so the flag is released here;
    // otherwise later calls would stop at the in-progress check.
    if (!self->environment_.send(request, kWaitSeconds)) {
      self->recentsRequestInProgress_ = false;
    }
  });
}

bool RecentsRequester::isCurrent(const RecentsRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.get() == &request;
}

bool RecentsRequester::recentsRequest(RecentsRequest& request,
                                      const std::vector<uiipc::RecentItemInfo>& results,
                                      std::int32_t returnCode) {
  std::shared_ptr<RecentsRequest> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = current_;
  }
  if (current.get() != &request) {
    // Its further batch came too late: the request had ended and the list moved on.
    LUM_LOG_WARNING << "Dropping a recents answer of an ended request";
    return false;
  }
  // An empty list counts as a failure even with return code 0.
  const bool accepted = returnCode == 0 && !results.empty();
  recentsShouldBeHiddenUntilNextAttempt_ = false;
  std::weak_ptr<RecentsRequester> weak = weak_from_this();
  // The captured current keeps the request alive until merge has compared it with current_ again.
  environment_.main([weak, accepted, returnCode, results, current] {
    if (auto self = weak.lock()) {
      self->merge(accepted, returnCode, results, current);
    }
  });
  if (!request.requestId) {
    LUM_LOG_ERROR << "Unable to unwrap requestId for recentsRequest";
    recentsRequestInProgress_ = false;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto count =
      RecentsUtils::incrementInvocationCount(*request.requestId, recentsRequestInvocationCount_);
  // Below the maximum the result tells whether this answer was accepted. At the maximum the count
  // is forgotten and the result is false, yet this last answer is still merged, its task being
  // posted already.
  if (count < maxRecentsInvocationCount) {
    return accepted;
  }
  RecentsUtils::handleMaxInvocationReached(*request.requestId, recentsRequestInvocationCount_);
  recentsRequestInProgress_ = false;
  return false;
}

void RecentsRequester::merge(bool accepted, std::int32_t returnCode,
                             const std::vector<uiipc::RecentItemInfo>& results,
                             const std::shared_ptr<RecentsRequest>& request) {
  // Checked a second time because the wait may have expired, or another request may have taken
  // over, between posting and running.
  if (!isCurrent(*request)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marks that a batch arrived, failed ones included, which disarms a timer started for an
    // earlier batch.
    ++batches_;
  }
  if (!accepted) {
    handleRecentsRequestError(returnCode);
    // The selection is dropped before the view hears of the failure, so its callback finds none.
    recentsData_->setSelectedId(std::nullopt);
    if (view_.recentsFailed) {
      view_.recentsFailed();
    }
    recentsShouldBeHiddenUntilNextAttempt_ = true;
    recentsRequestInProgress_ = false;
    return;
  }
  const auto limit = static_cast<std::size_t>(uiipc::g_sync_ui_constants.RecentsLimit);
  const std::size_t existing = recentsData_->recents() ? recentsData_->recents()->size() : 0;
  std::vector<uiipc::RecentItemInfo> received = results;
  // The list never holds more than the limit, whatever the batches brought.
  if (existing + received.size() > limit) {
    LUM_LOG_WARNING << "Dropping " << (existing + received.size() - limit)
                    << " recent items beyond the limit of " << limit;
    // Were the limit 100, a list of 90 receiving 20 would keep 10 of them. The comparison keeps
    // the unsigned subtraction from wrapping once the list is full.
    received.resize(existing < limit ? limit - existing : 0);
  }
  const auto fresh = static_cast<std::int64_t>(results.size());
  // A full batch suggests more to come, a short one is the last. With a limit of 100 and batches
  // of 50, a first batch of 50 expects another, a second reaches 100 and ends, and a first batch
  // of 30 ends at once. The untrimmed size is used.
  const bool another =
      static_cast<std::int64_t>(existing) + fresh < uiipc::g_sync_ui_constants.RecentsLimit &&
      fresh >= uiipc::g_sync_ui_constants.RecentsBatchSize;
  recentsRequestInProgress_ = another;
  // Both branches stamp updateTime, so the cache period runs from the newest batch.
  if (recentsData_->recents()) {
    LUM_LOG_INFO << "Appending " << fresh << " new recent items to existing list of " << existing
                 << " items. Total after appending will be " << (static_cast<std::int64_t>(existing) + fresh);
    recentsData_->appendRecents(received);
  } else {
    LUM_LOG_INFO << "Initializing recent items list with " << fresh << " items";
    recentsData_->setRecents(std::move(received));
  }
  if (view_.showResults) {
    view_.showResults();
  }
  if (another) {
    awaitFurtherBatch(request);
  }
}

void RecentsRequester::handleRecentsRequestError(std::int32_t returnCode) {
  if (returnCode == 2) {
    LUM_LOG_WARNING << "Unable to retrieve recents. Request timed out.";
  } else if (returnCode == 1) {
    LUM_LOG_WARNING << "Unable to retrieve recents. Internet connection is offline.";
  } else {
    LUM_LOG_ERROR << "Unable to retrieve recents. Unknown error occurred.";
  }
  recentsRequestInProgress_ = false;
}

// Remembers the batch count at the start of the wait. If it is 4 now and another batch makes it 5,
// this timer does nothing when it fires.
void RecentsRequester::awaitFurtherBatch(const std::shared_ptr<RecentsRequest>& request) {
  std::uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen = batches_;
  }
  std::weak_ptr<RecentsRequester> weak = weak_from_this();
  // Weak, so a waiting timer does not prolong the life of a request that has been replaced.
  std::weak_ptr<RecentsRequest> waiting = request;
  environment_.afterOnMain(kWaitSeconds, [weak, waiting, seen] {
    auto self = weak.lock();
    auto request = waiting.lock();
    if (!self || !request) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->current_ != request || self->batches_ != seen) {
        return;
      }
      // With current_ empty, a later answer is dropped in recentsRequest and a merge already
      // queued returns early. The batches received so far stay in the list.
      self->current_.reset();
    }
    LUM_LOG_WARNING << "Unable to retrieve further recents. Request timed out.";
    self->recentsRequestInProgress_ = false;
  });
}

}  // namespace kiv::ui
