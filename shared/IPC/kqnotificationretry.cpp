/*
 * Posts a distributed notification again and again until a response arrives or the allowed posts
 * are used up, then reports the outcome through a handler. make() observes the response name
 * before anything is posted; post() moves to the run loop, where postNow() arms a timer and posts,
 * and timedOut() either posts again or ends the retry. Responses are moved to the same loop, so
 * both paths meet in complete(), where done_ lets a single outcome through. The manager adds a map
 * of callers' handlers, which its retries reach through a weak pointer.
 */
#include "shared/IPC/kqnotificationretry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::ipc {

namespace dn = kiv::platform::distnotify;
namespace kl = kiv::platform::kivlogger;

#define KQ_LOG(level, ...) kl::KivLog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Zero, negative and NaN waits all become zero, so the timer is due at once; 1.5 stays one and a
// half seconds and 200000 is cut to 86400.
std::chrono::steady_clock::duration waitDuration(double seconds) {
  if (!(seconds > 0)) {  // NaN too
    return std::chrono::steady_clock::duration::zero();
  }
  // A day is longer than any wait of ours and keeps the conversion in range.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

}  // namespace

std::shared_ptr<KQNotificationRetry> KQNotificationRetry::make(
    const Context& context, std::string name, std::optional<kp::Dict> userInfo, bool postToAllSessions,
    std::string responseName, Handler handler, double waitInterval, std::uint64_t maximumNumberOfRetries) {
  std::shared_ptr<KQNotificationRetry> retry(new KQNotificationRetry(
      context, std::move(name), std::move(userInfo), postToAllSessions, std::move(responseName),
      std::move(handler), waitInterval, maximumNumberOfRetries));
  // Not done in the constructor, because weak_from_this() is empty until a shared_ptr owns the
  // object.
  retry->observe();
  return retry;
}

std::shared_ptr<KQNotificationRetry> KQNotificationRetry::postNotificationName(
    const Context& context, const std::string& name, std::optional<kp::Dict> userInfo, bool postToAllSessions,
    const std::string& responseName, Handler handler, double waitInterval,
    std::uint64_t maximumNumberOfRetries) {
  auto retry = make(context, name, std::move(userInfo), postToAllSessions, responseName, std::move(handler),
                    waitInterval, maximumNumberOfRetries);
  retry->post();
  return retry;
}

KQNotificationRetry::KQNotificationRetry(const Context& context, std::string name,
                                         std::optional<kp::Dict> userInfo, bool postToAllSessions,
                                         std::string responseName, Handler handler, double waitInterval,
                                         std::uint64_t maximumNumberOfRetries)
    : context_(context),
      name_(std::move(name)),
      responseName_(std::move(responseName)),
      options_(postToAllSessions ? dn::kDeliverImmediately | dn::kPostToAllSessions
                                 : dn::kDeliverImmediately),
      userInfo_(std::move(userInfo)),
      handler_(std::move(handler)),
      waitInterval_(waitInterval),
      maximumNumberOfRetries_(maximumNumberOfRetries) {
  // An empty handler is only logged: the retry still posts and waits, and complete() skips the
  // call.
  if (!handler_) {
    KQ_LOG(kl::kKivLogError, "%s: nil handler", "KQNotificationRetry::KQNotificationRetry");
  }
}

KQNotificationRetry::~KQNotificationRetry() {
  invalidate();
}

void KQNotificationRetry::observe() {
  // The observer holds the retry weakly; a strong pointer could keep it from reaching the
  // destructor, which removes the observer. The loop is held strongly because the callback uses it
  // even when the retry is gone.
  std::weak_ptr<KQNotificationRetry> weak = weak_from_this();
  auto loop = context_.loop;
  try {
    const auto token = context_.center->addObserver(
        responseName_, nullptr,
        [weak, loop](const Notification& n) {
          loop->perform([weak, n] {
            if (auto self = weak.lock()) {
              self->handleResponseNotification(n);
            }
          });
        },
        static_cast<bool>(context_.acceptResponseFrom));
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
  } catch (const std::exception& e) {
    // Without a socket no response can come: the waits run out and the caller hears so.
    KQ_LOG(kl::kKivLogError, "%s: cannot observe %s: %s", "KQNotificationRetry::observe",
           responseName_.c_str(), e.what());
  }
}

void KQNotificationRetry::post() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) {
      return;
    }
    // Set before the move to the loop: the queued task and the timer hold weak pointers, so a
    // caller that drops its own pointer would otherwise end the retry. complete() and invalidate()
    // let go of it.
    keepAlive_ = shared_from_this();
  }
  if (context_.loop->isCurrent()) {
    KQ_LOG(kl::kKivLogInfo, "%s: posting on main thread", "KQNotificationRetry::post");
    postNow();
    return;
  }
  KQ_LOG(kl::kKivLogInfo, "%s: posting on background thread", "KQNotificationRetry::post");
  std::weak_ptr<KQNotificationRetry> weak = weak_from_this();
  context_.loop->perform([weak] {
    if (auto self = weak.lock()) {
      self->postNow();
    }
  });
}

void KQNotificationRetry::postNow() {
  KQ_LOG(kl::kKivLogInfo, "%s: post %s", "KQNotificationRetry::_post", name_.c_str());
  std::weak_ptr<KQNotificationRetry> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) {
      return;
    }
    // A second post() during a wait replaces the running timer; two timers would use up the
    // retries too fast.
    if (timer_) {
      context_.loop->removeSource(*timer_);
    }
    // The wait is armed before posting, so a post that throws is still followed by a time-out and
    // counts against the maximum.
    timer_ = context_.loop->addTimer(waitDuration(waitInterval_), false, [weak] {
      if (auto self = weak.lock()) {
        self->timedOut();
      }
    });
  }
  try {
    context_.center->post(name_, userInfo_, options_);
  } catch (const std::exception& e) {
    // A name or user info the center refuses is never delivered: the waits run out.
    KQ_LOG(kl::kKivLogError, "%s: cannot post %s: %s", "KQNotificationRetry::_post", name_.c_str(), e.what());
  }
}

void KQNotificationRetry::timedOut() {
  KQ_LOG(kl::kKivLogInfo, "%s: timed out _retryCount=%" PRIu64, "KQNotificationRetry::timedOut",
         retryCount_.load());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This timer has fired and does not repeat, so its id is forgotten before postNow() or
    // stopTimer() could remove it again.
    timer_.reset();
    if (done_) {
      return;
    }
  }
  // With a maximum of 5, the fifth time-out raises the count to 5, and 5 < 5 ends the retry after
  // five posts. A maximum of 0 or 1 still gives one post, since the check comes after the first
  // wait.
  if (++retryCount_ < maximumNumberOfRetries_) {
    postNow();
  } else {
    complete(true, std::nullopt);
  }
}

void KQNotificationRetry::handleResponseNotification(const Notification& response) {
  // The context is asked only about users other than our own and root. An ignored response leaves
  // the timer running, so the retry goes on waiting.
  if (response.senderUid != ::geteuid() && response.senderUid != 0 &&
      !(context_.acceptResponseFrom && context_.acceptResponseFrom(response.senderUid))) {
    KQ_LOG(kl::kKivLogWarning, "%s: ignored %s from uid %u",
           "KQNotificationRetry::handleResponseNotification", response.name.c_str(),
           static_cast<unsigned>(response.senderUid));
    return;
  }
  KQ_LOG(kl::kKivLogInfo, "%s: handle response %s", "KQNotificationRetry::handleResponseNotification",
         response.name.c_str());
  complete(false, response);
}

void KQNotificationRetry::complete(bool timedOut, const std::optional<Notification>& response) {
  std::shared_ptr<KQNotificationRetry> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) {
      return;
    }
    done_ = true;
    self = std::move(keepAlive_);
  }
  stopTimer();
  // keepAlive_ is empty when a response arrives before post() was called, as observing starts in
  // make().
  if (!self) {
    self = shared_from_this();
  }
  if (handler_) {
    // Called without the mutex, which is not recursive, so the handler may call invalidate() or
    // post() on this retry. The observer stays registered until invalidate() or the destructor;
    // later responses stop at done_.
    handler_(self, timedOut, response);
  }
}

void KQNotificationRetry::stopTimer() {
  std::optional<kp::dispatch::RunLoop::SourceId> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is taken out under the lock so that two threads ending the retry cannot both remove
    // the same timer.
    timer = std::exchange(timer_, std::nullopt);
  }
  if (timer) {
    context_.loop->removeSource(*timer);
  }
}

void KQNotificationRetry::invalidate() {
  KQ_LOG(kl::kKivLogInfo, "%s: invalidate", "KQNotificationRetry::invalidate");
  std::optional<dn::Center::Token> token;
  std::shared_ptr<KQNotificationRetry> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    token = std::exchange(token_, std::nullopt);
    // This may be the last owner. Held in a local, it is released on return, after the mutex is
    // unlocked and the members are no longer used.
    self = std::move(keepAlive_);
  }
  stopTimer();
  if (token) {
    context_.center->removeObserver(*token);
  }
}

// Entries are keyed by the retry's address, which stays unique because the entry itself owns the
// retry.
struct KQNotificationRetryManager::Shared {
  mutable std::mutex mutex;
  std::map<const KQNotificationRetry*,
           std::pair<std::shared_ptr<KQNotificationRetry>, KQNotificationRetry::Handler>>
      activeRetries;
};

KQNotificationRetryManager& KQNotificationRetryManager::sharedManager() {
  // Allocated and never deleted, so retries that finish during process exit still find it.
  static KQNotificationRetryManager* manager =
      new KQNotificationRetryManager({&dn::Center::defaultCenter(), kp::dispatch::RunLoop::current()});
  return *manager;
}

KQNotificationRetryManager::KQNotificationRetryManager(KQNotificationRetry::Context context)
    : context_(std::move(context)), shared_(std::make_shared<Shared>()) {
  KQ_LOG(kl::kKivLogInfo, "%s: init", "KQNotificationRetryManager::init");
}

std::shared_ptr<KQNotificationRetry> KQNotificationRetryManager::postNotificationName(
    const std::string& name, std::optional<kp::Dict> userInfo, bool postToAllSessions,
    const std::string& responseName, KQNotificationRetry::Handler handler, double waitInterval,
    std::uint64_t maximumNumberOfRetries) {
  KQ_LOG(kl::kKivLogInfo, "%s: post notification %s", "KQNotificationRetryManager::postNotificationName",
         name.c_str());
  if (!handler) {
    KQ_LOG(kl::kKivLogError, "%s: nil handler", "KQNotificationRetryManager::postNotificationName");
  }
  // A strong pointer here would form a cycle: the map owns the retry, the retry owns this handler,
  // and the handler would own the map. Once the manager is gone, outcomes are dropped.
  std::weak_ptr<Shared> weak = shared_;
  auto own = [weak](const std::shared_ptr<KQNotificationRetry>& sender, bool timedOut,
                    const std::optional<KQNotificationRetry::Notification>& response) {
    KQ_LOG(kl::kKivLogInfo, "%s: handler sender=%p, timedOut=%d, notification=%s",
           "KQNotificationRetryManager::handler", static_cast<const void*>(sender.get()), timedOut ? 1 : 0,
           response ? response->name.c_str() : "(null)");
    auto shared = weak.lock();
    if (!shared) {
      return;
    }
    std::pair<std::shared_ptr<KQNotificationRetry>, KQNotificationRetry::Handler> entry;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (auto it = shared->activeRetries.find(sender.get()); it != shared->activeRetries.end()) {
        // Moved out and erased under the lock but called after it, so the caller's handler can
        // post through this manager again and activeCount() no longer includes this retry.
        entry = std::move(it->second);
        shared->activeRetries.erase(it);
      }
    }
    KQ_LOG(kl::kKivLogInfo, "%s: handler=%s", "KQNotificationRetryManager::handler",
           entry.second ? "present" : "(null)");
    if (entry.second) {
      entry.second(sender, timedOut, response);
    }
  };
  auto retry = KQNotificationRetry::make(context_, name, std::move(userInfo), postToAllSessions, responseName,
                                         std::move(own), waitInterval, maximumNumberOfRetries);
  // Without a handler there is no entry: the message is still posted and retried, kept alive by
  // the retry itself, but activeCount() leaves it out.
  if (handler) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->activeRetries.emplace(retry.get(), std::make_pair(retry, std::move(handler)));
  }
  // Comes after the entry is stored, so that an outcome of this post finds the caller's handler.
  retry->post();
  return retry;
}

std::size_t KQNotificationRetryManager::activeCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->activeRetries.size();
}

}  // namespace kiv::ipc
