// Sends the complete list of transfers in progress to the sync application: once soon after each
// request, then once per interval while the list is not empty; the first empty list ends the
// repetition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"

namespace kiv::extension {

// Both actions and every timer step run on queue(), one at a time. Requests and ticks hold the
// reporter weakly: after the reporter is gone they do nothing.
template <class Row>
class ActiveTransferReporter : public std::enable_shared_from_this<ActiveTransferReporter<Row>> {
 public:
  using Snapshot = std::function<std::vector<Row>()>;
  using Send = std::function<void(const std::vector<Row>&)>;
  static constexpr const char* kQueueLabel = "com.kiv.desktop.active_transfer_reporter";

  ActiveTransferReporter(std::chrono::milliseconds interval, Snapshot snapshot, Send send)
      : interval_(interval),
        snapshot_(std::move(snapshot)),
        send_(std::move(send)),
        queue_(kp::dispatch::Queue::serial(kQueueLabel)) {}
  ActiveTransferReporter(const ActiveTransferReporter&) = delete;
  ActiveTransferReporter& operator=(const ActiveTransferReporter&) = delete;

  kp::dispatch::Queue& queue() { return *queue_; }

  // One report soon; returns at once.
  void requestReport() {
    std::weak_ptr<ActiveTransferReporter> weakSelf = this->weak_from_this();
    queue_->async([weakSelf] {
      if (auto self = weakSelf.lock()) {
        self->sendSnapshot();
      }
    });
  }

  // Ends the repetition, on queue(); the reporter stays alive until that has run.
  void stopAsync() {
    auto self = this->shared_from_this();
    queue_->async([self] { self->stop(); });
  }

  // Whether reports repeat; for tests, read on queue().
  bool repeating() const { return timerGeneration_ != 0; }

 private:
  // On queue_.
  void sendSnapshot() {
    const std::vector<Row> rows = snapshot_();
    send_(rows);
    if (rows.empty()) {
      stop();
    } else {
      startTimer();
    }
  }

  void startTimer() {
    if (timerGeneration_ != 0) {
      return;
    }
    timerGeneration_ = ++lastGeneration_;
    scheduleTick(timerGeneration_);
  }

  // A tick of a stopped timer (an older generation) does nothing, so stop and start need no
  // cancellation of what is already queued.
  void scheduleTick(std::uint64_t generation) {
    std::weak_ptr<ActiveTransferReporter> weakSelf = this->weak_from_this();
    queue_->asyncAfter(interval_, [weakSelf, generation] {
      auto self = weakSelf.lock();
      if (!self || self->timerGeneration_ != generation) {
        return;
      }
      self->sendSnapshot();
      if (self->timerGeneration_ == generation) {
        self->scheduleTick(generation);
      }
    });
  }

  void stop() { timerGeneration_ = 0; }

  const std::chrono::milliseconds interval_;
  const Snapshot snapshot_;
  const Send send_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only: the running timer's generation, 0 while none runs.
  std::uint64_t timerGeneration_ = 0;
  std::uint64_t lastGeneration_ = 0;
};

}  // namespace kiv::extension
