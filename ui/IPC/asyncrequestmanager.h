// Pairs the menu-bar application's asynchronous questions with their late answers: the UIToSync
// call returns only an id the sync application made up, and the answer arrives later as a SyncToUI
// call carrying that id. Each request is sent on one serial queue, kept under its id with a
// one-shot time-out, and handed each answer that arrives for the id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync_ui_types.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::platform::dispatch {
class Queue;
}

namespace kiv::ui {

// The answers that the handler of incoming calls builds for a local path, a thumbnail and the
// files held open; the three result records arrive as they are.
struct SysPathResponse {
  std::string sysPath;
  std::int32_t returnCode = 0;
};
struct ThumbnailResponse {
  std::string thumbnail;  // the encoded image
  std::int32_t returnCode = 0;
};
struct OpenFilesResponse {
  std::vector<uiipc::OpenFile> pathList;
};
using AsyncResponse = std::variant<uiipc::SearchResults, uiipc::RecentsResults, uiipc::FolderChildrenResults,
                                   SysPathResponse, ThumbnailResponse, OpenFilesResponse>;

// A request whose answer arrives later under the id that its call returned. The manager calls
// performRequest and handleResponse on its queue, handleTimeout on the main thread.
class AsyncRequest {
 public:
  virtual ~AsyncRequest() = default;
  // Sends the request; the id the sync application answered. Throws when the call fails.
  virtual std::int32_t performRequest(UIToSyncConnection& client);
  // True to stay pending for further answers with the same id (then without a time-out).
  virtual bool handleResponse(const AsyncResponse& response);
  virtual void handleTimeout();

 private:
  friend class AsyncRequestManager;
  // Set and cleared on the manager's queue only.
  std::shared_ptr<std::atomic<bool>> timerCancelled_;
};

class AsyncRequestManager : public std::enable_shared_from_this<AsyncRequestManager> {
 public:
  using Task = std::function<void()>;
  // The clock and the main thread, injectable for tests. `after` runs the task once after the
  // delay, on any thread; `main` runs it on the main thread, asynchronously.
  struct Environment {
    std::function<void(std::chrono::steady_clock::duration, Task)> after;
    std::function<void(Task)> main;
  };
  // The process's timers and the application's main run loop.
  static Environment applicationEnvironment();

  // Make it with std::make_shared: time-outs hold it weakly.
  explicit AsyncRequestManager(Environment environment = applicationEnvironment());

  // The client requests are sent through; set once by the link.
  void setSyncClient(std::shared_ptr<UIToSyncConnection> client);

  // Sends the request and keeps it under the returned id with a time-out of `waitSeconds`;
  // nothing when the send failed (logged) or there is no client. A request kept under the same id
  // before is replaced and its time-out cancelled. Waits until the request has been sent.
  std::optional<std::int32_t> performRequest(std::shared_ptr<AsyncRequest> request, double waitSeconds);

  // Hands the answer to the request waiting under `id`; false when none waits (logged at debug).
  // Waits until the request has handled it.
  bool handleResponseWithRequestID(std::int32_t id, const AsyncResponse& response);

  // How many requests wait (on the queue; for tests).
  std::size_t pendingCount();

 private:
  void timeout(std::int32_t id, const std::shared_ptr<AsyncRequest>& request);

  const Environment environment_;
  const std::shared_ptr<kiv::platform::dispatch::Queue> queue_;
  // Touched on queue_ only.
  std::shared_ptr<UIToSyncConnection> syncClient_;
  std::map<std::int32_t, std::shared_ptr<AsyncRequest>> requests_;
};

}  // namespace kiv::ui
