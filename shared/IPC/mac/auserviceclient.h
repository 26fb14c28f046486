// The one client of the auto-updater's service in the user-facing programs: each method of the
// protocol as an asynchronous operation with a fixed time-out and exactly one completion (the
// reply, the connection's failure or the time-out, whichever comes first), over one privileged
// connection per process that is made on first use and thrown away as soon as the connection is
// invalidated or interrupted, so that the next request connects afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/xpc/xpc.h"
#include "shared/IPC/mac/auserviceprotocol.h"

namespace kiv::ipc {

// The error of every operation: the service could not be reached (with the connection's error
// when it gave one), or no reply came within the time-out.
struct AUServiceError {
  enum class Kind { unavailable, timedOut };
  Kind kind = Kind::unavailable;
  std::optional<kp::xpc::Error> underlying;
  bool operator==(const AUServiceError&) const = default;
  // As the callers log it: "unavailable(...)" or "timedOut".
  std::string description() const;
};

struct AUCleanupDetection {
  std::vector<std::string> appBundlePaths;
  bool userDataPresent = false;
  bool operator==(const AUCleanupDetection&) const = default;
};

struct AUCleanupOutcome {
  bool succeeded = false;
  std::int64_t itemsRemoved = 0;
  bool operator==(const AUCleanupOutcome&) const = default;
};

template <typename T>
using AUServiceResult = std::variant<T, AUServiceError>;

// Runs the time-outs: `task` once `seconds` have passed, unless the returned cancel function runs
// first. The client's own uses the global queue; tests put a clock of their own in its place.
class AUServiceTimer {
 public:
  using Cancel = std::function<void()>;
  virtual ~AUServiceTimer() = default;
  virtual Cancel schedule(double seconds, std::function<void()> task) = 0;
};

// Thread-safe: any thread may start a request. Completions run on whichever thread decided the
// outcome: the connection's queue for a reply or a failure, the timer's for a time-out, or the
// caller's own when no proxy could be had (before the operation returns).
class AUServiceClient {
 public:
  using Acknowledgement = std::function<void(std::optional<AUServiceError>)>;

  static constexpr double kUpdateOnQuitTimeout = 8.0;
  static constexpr double kUpdateRequestTimeout = 30.0;
  static constexpr double kDetectCleanupTimeout = 120.0;
  static constexpr double kPerformCleanupTimeout = 600.0;

  // The process's client of AUServiceMachServiceName, made on first use, never destroyed.
  static AUServiceClient& shared();
  // A client of the privileged service `serviceName` whose time-outs run on `timer` (the global
  // queue when null).
  explicit AUServiceClient(std::string serviceName = AUServiceMachServiceName,
                           std::shared_ptr<AUServiceTimer> timer = nullptr);
  ~AUServiceClient();
  AUServiceClient(const AUServiceClient&) = delete;
  AUServiceClient& operator=(const AUServiceClient&) = delete;

  void updateOnQuit(Acknowledgement completion);
  void clearUpdateInfo(Acknowledgement completion);
  void expectSilentUpdate(Acknowledgement completion);
  void clearIsKivUIRunning(Acknowledgement completion);
  void detectCleanup(AUCleanupTarget target, std::vector<std::string> hints,
                     std::function<void(AUServiceResult<AUCleanupDetection>)> completion);
  void performCleanup(AUCleanupTarget target, std::vector<std::string> hints,
                      std::function<void(AUServiceResult<AUCleanupOutcome>)> completion);

  struct State;

 private:
  template <typename T>
  void call(const std::string& name, double timeout, std::function<void(AUServiceResult<T>)> completion,
            std::function<void(AUServiceProtocol&, std::function<void(T)>)> body);
  void acknowledge(const std::string& name, double timeout, Acknowledgement completion,
                   std::function<void(AUServiceProtocol&, AUServiceProtocol::Reply)> body);
  // On the queue: the proxy, or none.
  std::unique_ptr<AUServiceProtocol> remoteObject(kp::xpc::Connection::ErrorHandler onError);

  std::shared_ptr<State> state_;
};

}  // namespace kiv::ipc
