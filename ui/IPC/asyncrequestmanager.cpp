/*
 * Sends each request and files it under the returned id in one block on a serial queue, so an
 * answer that overtakes the send waits behind it and still finds its entry. An entry leaves the
 * map when its handler returns false, when its time-out runs or when a newer request receives the
 * same id. A time-out goes from the environment's timer to the queue and from there to the main
 * thread, and a flag shared with the timer cancels it on the way.
 */
#include "ui/IPC/asyncrequestmanager.h"

#include "platform/dispatch/queue.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace kd = kiv::platform::dispatch;

// Zero is an ordinary id to the manager: a subclass without its own send would be filed under 0.
std::int32_t AsyncRequest::performRequest(UIToSyncConnection&) {
  LUM_LOG_DEBUG << "AsyncRequest: Derived class did not override performRequest!";
  return 0;
}

bool AsyncRequest::handleResponse(const AsyncResponse&) {
  LUM_LOG_DEBUG << "AsyncRequest: Derived class did not override handleResponse!";
  return false;
}

// ThumbnailRequest does not override this, so its time-out ends here.
void AsyncRequest::handleTimeout() {
  LUM_LOG_DEBUG << "AsyncRequest: Derived class did not override handleTimeout!";
}

AsyncRequestManager::Environment AsyncRequestManager::applicationEnvironment() {
  return Environment{
      [](std::chrono::steady_clock::duration delay, Task task) {
        kd::Queue::global().asyncAfter(delay, std::move(task));
      },
      [](Task task) { kiv::platform::ui::Application::shared().performOnMain(std::move(task)); },
  };
}

AsyncRequestManager::AsyncRequestManager(Environment environment)
    : environment_(std::move(environment)), queue_(kd::Queue::serial("async thrift queue")) {}

void AsyncRequestManager::setSyncClient(std::shared_ptr<UIToSyncConnection> client) {
  queue_->sync([&] { syncClient_ = std::move(client); });
}

std::optional<std::int32_t> AsyncRequestManager::performRequest(std::shared_ptr<AsyncRequest> request,
                                                                double waitSeconds) {
  if (!request) {
    return std::nullopt;
  }
  // Capturing by reference holds because syncValue waits for the block to finish.
  return queue_->syncValue([&]() -> std::optional<std::int32_t> {
    if (!syncClient_) {
      LUM_LOG_ERROR << "Error: no connection to the engine";
      return std::nullopt;
    }
    std::int32_t id = 0;
    // A throwing send returns before the map or a timer is touched, so it leaves nothing behind.
    try {
      id = request->performRequest(*syncClient_);
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Error: " << e.what();
      return std::nullopt;
    }
    if (auto old = requests_.find(id); old != requests_.end() && old->second != request) {
      // The sync application reused an id: the newer request takes its place, and the older one's
      // time-out must not end it.
      if (old->second->timerCancelled_) {
        old->second->timerCancelled_->store(true);
      }
    }
    requests_[id] = request;
    // A new flag for each send; the timer shares ownership, so it can still read the flag after
    // the request has let go of it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    request->timerCancelled_ = cancelled;
    // A negative wait counts as zero.
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(waitSeconds > 0 ? waitSeconds : 0));
    // Holds neither the manager nor the request: a long wait keeps nothing alive.
    environment_.after(
        delay, [weak = weak_from_this(), id, weakRequest = std::weak_ptr<AsyncRequest>(request), cancelled] {
          auto self = weak.lock();
          if (cancelled->load() || !self) {
            return;
          }
          // The flag is checked again on the queue, because an answer may be handled between the
          // timer firing and this block running.
          self->queue_->async([self, id, weakRequest, cancelled] {
            auto pending = weakRequest.lock();
            if (!cancelled->load() && pending) {
              self->timeout(id, pending);
            }
          });
        });
    return id;
  });
}

// Runs on the queue. The object is compared as well as the id, since the id may by now belong to a
// newer request.
void AsyncRequestManager::timeout(std::int32_t id, const std::shared_ptr<AsyncRequest>& request) {
  const auto it = requests_.find(id);
  if (it == requests_.end() || it->second != request) {
    LUM_LOG_DEBUG << "AsyncRequest: Received a timeout for a request that is not pending.";
    return;
  }
  // Erased before the main thread hears of it, so a late answer finds nothing; the lambda's copy
  // keeps the request alive until then.
  requests_.erase(it);
  request->timerCancelled_.reset();
  environment_.main([request] { request->handleTimeout(); });
}

bool AsyncRequestManager::handleResponseWithRequestID(std::int32_t id, const AsyncResponse& response) {
  return queue_->syncValue([&] {
    const auto it = requests_.find(id);
    if (it == requests_.end()) {
      LUM_LOG_DEBUG << "AsyncRequest: Received a response for a request that is not pending.";
      return false;
    }
    // A copy of the pointer, so erasing the entry does not destroy the request while it is in use.
    const auto request = it->second;
    // Null from the second answer on, because the first one ends the time-out.
    if (request->timerCancelled_) {
      request->timerCancelled_->store(true);
      request->timerCancelled_.reset();
    }
    const bool pending = request->handleResponse(response);
    if (!pending) {
      requests_.erase(it);
    }
    return pending;
  });
}

std::size_t AsyncRequestManager::pendingCount() {
  return queue_->syncValue([&] { return requests_.size(); });
}

}  // namespace kiv::ui
