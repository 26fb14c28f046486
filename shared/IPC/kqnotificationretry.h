// Distributed notifications that are posted again until they are answered: a program that may not
// be listening yet is sent a message every few seconds until its response arrives or the posts
// are used up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/distnotify/distnotify.h"

namespace kiv::ipc {

inline constexpr double KQNotificationRetryDefaultWaitSeconds = 1.0;
inline constexpr std::uint64_t KQNotificationRetryDefaultMaximumNumberOfRetries = 5;

// One message and its retries. All posting, waiting and the completion happen on the context's run
// loop (the program's main thread); post() from another thread moves there. A response is taken
// from a process of our own user or root, or of a user the context accepts. The completion runs exactly once,
// after which nothing more is posted. While it waits, a retry keeps itself alive.
class KQNotificationRetry : public std::enable_shared_from_this<KQNotificationRetry> {
 public:
  using Notification = kiv::platform::distnotify::Notification;
  // (the retry, whether every wait ran out, the response when one came)
  using Handler = std::function<void(const std::shared_ptr<KQNotificationRetry>&, bool timedOut,
                                     const std::optional<Notification>& response)>;

  struct Context {
    kiv::platform::distnotify::Center* center;
    std::shared_ptr<kiv::platform::dispatch::RunLoop> loop;
    // Whom else a response is taken from, besides our own user and root (a root daemon waiting
    // for the logged-in user's programs); asked on the loop's thread for each response.
    std::function<bool(uid_t)> acceptResponseFrom = nullptr;
  };

  // Makes a retry and posts its first message. `maximumNumberOfRetries` is the number of posts,
  // the first included; each is followed by a wait of `waitInterval` seconds.
  static std::shared_ptr<KQNotificationRetry> postNotificationName(
      const Context& context, const std::string& name, std::optional<kiv::platform::Dict> userInfo,
      bool postToAllSessions, const std::string& responseName, Handler handler,
      double waitInterval = KQNotificationRetryDefaultWaitSeconds,
      std::uint64_t maximumNumberOfRetries = KQNotificationRetryDefaultMaximumNumberOfRetries);

  // Observes the response name at once; nothing is posted until post().
  static std::shared_ptr<KQNotificationRetry> make(const Context& context, std::string name,
                                                   std::optional<kiv::platform::Dict> userInfo,
                                                   bool postToAllSessions, std::string responseName,
                                                   Handler handler, double waitInterval,
                                                   std::uint64_t maximumNumberOfRetries);

  ~KQNotificationRetry();
  KQNotificationRetry(const KQNotificationRetry&) = delete;
  KQNotificationRetry& operator=(const KQNotificationRetry&) = delete;

  // Posts on the run loop's thread: now when called there, else as soon as it gets to it.
  void post();
  // Stops waiting and observing; the completion is not called.
  void invalidate();

  const std::string& name() const { return name_; }
  const std::string& responseName() const { return responseName_; }
  unsigned options() const { return options_; }
  // Waits that ran out so far.
  std::uint64_t retryCount() const { return retryCount_.load(); }
  double waitInterval() const { return waitInterval_; }
  std::uint64_t maximumNumberOfRetries() const { return maximumNumberOfRetries_; }

 private:
  KQNotificationRetry(const Context& context, std::string name, std::optional<kiv::platform::Dict> userInfo,
                      bool postToAllSessions, std::string responseName, Handler handler, double waitInterval,
                      std::uint64_t maximumNumberOfRetries);
  void observe();
  void postNow();
  void timedOut();
  void handleResponseNotification(const Notification& response);
  // Ends the retry on the loop's thread: the completion runs once, then it lets go of itself.
  void complete(bool timedOut, const std::optional<Notification>& response);
  void stopTimer();

  const Context context_;
  const std::string name_;
  const std::string responseName_;
  const unsigned options_;
  const std::optional<kiv::platform::Dict> userInfo_;
  const Handler handler_;
  const double waitInterval_;
  const std::uint64_t maximumNumberOfRetries_;
  std::atomic<std::uint64_t> retryCount_{0};

  std::mutex mutex_;  // guards the fields below
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> timer_;
  std::optional<kiv::platform::distnotify::Center::Token> token_;
  bool done_ = false;
  // The retry itself while it waits, so that a caller need not keep it.
  std::shared_ptr<KQNotificationRetry> keepAlive_;
};

// Keeps each retry alive until it completes and then hands the outcome to the caller.
class KQNotificationRetryManager {
 public:
  // The process's manager on the default center and the run loop of the thread that first asks
  // for it (the main thread).
  static KQNotificationRetryManager& sharedManager();

  explicit KQNotificationRetryManager(KQNotificationRetry::Context context);
  KQNotificationRetryManager(const KQNotificationRetryManager&) = delete;
  KQNotificationRetryManager& operator=(const KQNotificationRetryManager&) = delete;

  std::shared_ptr<KQNotificationRetry> postNotificationName(
      const std::string& name, std::optional<kiv::platform::Dict> userInfo, bool postToAllSessions,
      const std::string& responseName, KQNotificationRetry::Handler handler,
      double waitInterval = KQNotificationRetryDefaultWaitSeconds,
      std::uint64_t maximumNumberOfRetries = KQNotificationRetryDefaultMaximumNumberOfRetries);

  // Retries that have not completed yet.
  std::size_t activeCount() const;

 private:
  struct Shared;
  KQNotificationRetry::Context context_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::ipc
