/*
 * Turns calls to the auto-updater's service into asynchronous requests that compete with a clock.
 * A public method wraps its protocol call in a body and hands it to call, directly or through
 * acknowledge. There the time-out is scheduled first, then a proxy is fetched on the serial queue,
 * then the body sends the message. Reply, connection error and time-out all end in the same gated
 * finish, which lets the first one through. The connection lives in a shared State and is touched
 * on its queue, where the connection's handlers also clear it.
 */
#include "shared/IPC/mac/auserviceclient.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <utility>

#include "shared/logging/lumlog.h"

namespace kiv::ipc {

namespace {

constexpr char kQueueLabel[] = "com.kiv.desktop.au.serviceclient";

// Seconds as a decimal number: 8 prints as 8.0.
std::string seconds(double value) {
  // Whole numbers get one fixed decimal; others keep the stream's default format, so 0.25 prints
  // as 0.25.
  std::ostringstream out;
  if (std::floor(value) == value) {
    out.setf(std::ios::fixed);
    out.precision(1);
  }
  out << value;
  return out.str();
}

std::string describe(const kp::xpc::Error& error) {
  std::string text = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code);
  // The quoted description is added when userInfo has one; otherwise the text ends after the code.
  if (const auto it = error.userInfo.find("NSDebugDescription"); it != error.userInfo.end()) {
    text += " \"" + it->second + "\"";
  }
  return text;
}

// Lets exactly one of a request's outcomes through.
class OneShotGate {
 public:
  // exchange returns the old value, so the first caller gets true and later ones false. The lock
  // is released on return, so the winner runs its completion without holding it.
  bool claim() {
    std::lock_guard<std::mutex> lock(lock_);
    return !std::exchange(claimed_, true);
  }

 private:
  std::mutex lock_;
  bool claimed_ = false;
};

// Firing and cancelling both try to take the task out of a shared slot, and whichever comes second
// finds it empty. A task therefore runs at most once, and not at all once a cancel has taken it.
class GlobalQueueTimer final : public AUServiceTimer {
 public:
  Cancel schedule(double seconds, std::function<void()> task) override {
    // Cancelling lets go of the task at once, not when its time comes.
    struct Pending {
      std::mutex mutex;
      std::function<void()> task;
    };
    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    // The task is moved out under the lock but run after it is released, so a task may call its
    // own cancel function without deadlock.
    const auto take = [pending] {
      std::lock_guard<std::mutex> lock(pending->mutex);
      return std::exchange(pending->task, nullptr);
    };
    kp::dispatch::Queue::global().asyncAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(seconds)),
                                             [take] {
                                               // The delayed block stays in the queue after a
                                               // cancel; it then finds an empty slot and does
                                               // nothing.
                                               if (auto task = take()) {
                                                 task();
                                               }
                                             });
    // Cancelling after the task was taken has no effect and does not wait for a task that is still
    // running.
    return [take] { take(); };
  }
};

}  // namespace

// Held through a shared_ptr, so a connection handler can lock it for a moment and find out whether
// the client still exists.
struct AUServiceClient::State {
  std::string serviceName;
  std::shared_ptr<AUServiceTimer> timer;
  std::shared_ptr<kp::dispatch::Queue> queue = kp::dispatch::Queue::serial(kQueueLabel);
  kp::xpc::ConnectionPtr connection;  // guarded by the queue
};

std::string AUServiceError::description() const {
  if (kind == Kind::timedOut) {
    return "timedOut";
  }
  return "unavailable(" + (underlying ? describe(*underlying) : std::string("nil")) + ")";
}

AUServiceClient& AUServiceClient::shared() {
  // The static is initialised once even when several threads arrive together. Because it is a
  // plain pointer, no destructor runs at exit.
  static AUServiceClient* client = new AUServiceClient;
  return *client;
}

AUServiceClient::AUServiceClient(std::string serviceName, std::shared_ptr<AUServiceTimer> timer)
    : state_(std::make_shared<State>()) {
  state_->serviceName = std::move(serviceName);
  state_->timer = timer ? std::move(timer) : std::make_shared<GlobalQueueTimer>();
}

// Does not cancel open requests: their callbacks hold the gate and the completion themselves, not
// the client.
AUServiceClient::~AUServiceClient() = default;

// Must run on the state's queue, since it reads and sets the connection without a lock. Returns
// null when no connection can be made.
std::unique_ptr<AUServiceProtocol> AUServiceClient::remoteObject(kp::xpc::Connection::ErrorHandler onError) {
  State& s = *state_;
  if (!s.connection) {
    LUM_LOG_INFO << "AUServiceClient - connecting to " << s.serviceName;
    kp::xpc::ConnectionPtr connection;
    try {
      connection = kp::xpc::Connection::toMachService(s.serviceName, true);
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "AUServiceClient - no connection to " << s.serviceName << ": " << e.what();
      // The stored connection is still empty here, so the next request tries again.
      return nullptr;
    }
    connection->setRemoteObjectInterface(AUServiceProtocol::interface());
    // The state owns the connection and the connection owns its handlers; a strong reference here
    // would close a cycle and keep all of them alive.
    const std::weak_ptr<State> weak = state_;
    // Throws the connection away for the next request to connect afresh; it is not invalidated here.
    const auto discard = [weak] {
      if (auto state = weak.lock()) {
        // The connection may be changed on the queue alone, so the handler posts the reset there.
        // The captured state keeps it alive until the reset has run.
        state->queue->async([state] { state->connection.reset(); });
      }
    };
    connection->setInvalidationHandler([discard] {
      LUM_LOG_ERROR << "AUServiceClient - connection invalidated";
      discard();
    });
    connection->setInterruptionHandler([discard] {
      LUM_LOG_WARNING << "AUServiceClient - connection interrupted";
      discard();
    });
    // Resumed after interface and handlers are in place, so that early events find them.
    connection->resume();
    s.connection = std::move(connection);
  }
  // The connection is shared, but the proxy is made per request because onError belongs to one
  // request.
  return std::make_unique<AUServiceProxy>(s.connection, std::move(onError));
}

// Scheduling before connecting means that time spent waiting for the queue or the connection
// counts towards the time-out. It also provides the cancel function that the error handler and the
// reply capture.
template <typename T>
void AUServiceClient::call(const std::string& name, double timeout,
                           std::function<void(AUServiceResult<T>)> completion,
                           std::function<void(AUServiceProtocol&, std::function<void(T)>)> body) {
  auto gate = std::make_shared<OneShotGate>();
  // Copies of finish go to the timer, the error handler and the reply; they share one gate, so
  // whichever calls second is dropped.
  auto finish = [gate, completion = std::move(completion)](AUServiceResult<T> result) {
    if (gate->claim()) {
      completion(std::move(result));
    }
  };
  const AUServiceTimer::Cancel cancel = state_->timer->schedule(timeout, [name, timeout, finish] {
    LUM_LOG_ERROR << "AUServiceClient - " << name << " timed out after " << seconds(timeout) << " seconds; "
                  << "the Autoupdater may still act on it";
    finish(AUServiceError{AUServiceError::Kind::timedOut, std::nullopt});
  });
  std::unique_ptr<AUServiceProtocol> proxy;
  // sync waits for the block, so the captured locals stay valid and proxy is set before it is
  // read. Calling this from the same serial queue would deadlock.
  state_->queue->sync([&] {
    proxy = remoteObject([name, cancel, finish](const kp::xpc::Error& error) {
      LUM_LOG_ERROR << "AUServiceClient - " << name << " failed: " << describe(error);
      cancel();
      finish(AUServiceError{AUServiceError::Kind::unavailable, error});
    });
  });
  if (!proxy) {
    LUM_LOG_ERROR << "AUServiceClient - " << name << " could not obtain a remote object proxy";
    cancel();
    // There is no connection error to pass on, so this one describes itself as "unavailable(nil)".
    finish(AUServiceError{AUServiceError::Kind::unavailable, std::nullopt});
    return;
  }
  LUM_LOG_INFO << "AUServiceClient - sending " << name;
  // A reply after the time-out still comes through here: its cancel finds nothing to stop and the
  // gate drops the value.
  body(*proxy, [cancel, finish](T value) {
    cancel();
    finish(std::move(value));
  });
}

// Fits replies without a value into call, which needs one: the reply becomes true, and the bool is
// then ignored. The completion gets nullopt for a reply and the error otherwise.
void AUServiceClient::acknowledge(const std::string& name, double timeout, Acknowledgement completion,
                                  std::function<void(AUServiceProtocol&, AUServiceProtocol::Reply)> body) {
  call<bool>(
      name, timeout,
      [completion = std::move(completion)](AUServiceResult<bool> result) {
        if (const auto* error = std::get_if<AUServiceError>(&result)) {
          completion(*error);
        } else {
          completion(std::nullopt);
        }
      },
      [body = std::move(body)](AUServiceProtocol& proxy, std::function<void(bool)> reply) {
        body(proxy, [reply = std::move(reply)] { reply(true); });
      });
}

// Gives up after 8 seconds, where the other acknowledged requests wait 30.
void AUServiceClient::updateOnQuit(Acknowledgement completion) {
  acknowledge("updateOnQuit", kUpdateOnQuitTimeout, std::move(completion),
              [](AUServiceProtocol& proxy, AUServiceProtocol::Reply reply) {
                proxy.updateOnQuitWithReply(std::move(reply));
              });
}

void AUServiceClient::clearUpdateInfo(Acknowledgement completion) {
  acknowledge("clearUpdateInfo", kUpdateRequestTimeout, std::move(completion),
              [](AUServiceProtocol& proxy, AUServiceProtocol::Reply reply) {
                proxy.clearUpdateInfoWithReply(std::move(reply));
              });
}

void AUServiceClient::expectSilentUpdate(Acknowledgement completion) {
  acknowledge("expectSilentUpdate", kUpdateRequestTimeout, std::move(completion),
              [](AUServiceProtocol& proxy, AUServiceProtocol::Reply reply) {
                proxy.expectSilentUpdateWithReply(std::move(reply));
              });
}

void AUServiceClient::clearIsKivUIRunning(Acknowledgement completion) {
  acknowledge("clearIsKivUIRunning", kUpdateRequestTimeout, std::move(completion),
              [](AUServiceProtocol& proxy, AUServiceProtocol::Reply reply) {
                proxy.clearIsKivUIRunningWithReply(std::move(reply));
              });
}

// The target is part of the request's name, so target 1 is logged as "detectCleanup(1)". The
// reply's two values are packed into one struct because call carries a single result.
void AUServiceClient::detectCleanup(AUCleanupTarget target, std::vector<std::string> hints,
                                    std::function<void(AUServiceResult<AUCleanupDetection>)> completion) {
  call<AUCleanupDetection>(
      "detectCleanup(" + std::to_string(target) + ")", kDetectCleanupTimeout, std::move(completion),
      [target, hints = std::move(hints)](AUServiceProtocol& proxy,
                                         std::function<void(AUCleanupDetection)> reply) {
        proxy.detectCleanupForTarget(
            target, hints, [reply = std::move(reply)](std::vector<std::string> paths, bool present) {
              reply(AUCleanupDetection{std::move(paths), present});
            });
      });
}

// A reply with succeeded false still arrives as an AUCleanupOutcome, not as an AUServiceError, so
// callers have to check both.
void AUServiceClient::performCleanup(AUCleanupTarget target, std::vector<std::string> hints,
                                     std::function<void(AUServiceResult<AUCleanupOutcome>)> completion) {
  call<AUCleanupOutcome>(
      "performCleanup(" + std::to_string(target) + ")", kPerformCleanupTimeout, std::move(completion),
      [target, hints = std::move(hints)](AUServiceProtocol& proxy,
                                         std::function<void(AUCleanupOutcome)> reply) {
        proxy.performCleanupForTarget(target, hints,
                                      [reply = std::move(reply)](bool succeeded, std::int64_t removed) {
                                        reply(AUCleanupOutcome{succeeded, removed});
                                      });
      });
}

}  // namespace kiv::ipc
