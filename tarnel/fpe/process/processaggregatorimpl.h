// Counts, per process and interval, the folder fetches and downloads that processes cause, reports
// busy processes as metrics and judges each process over a window of its active intervals.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class ExitSignal;
class IpcSender;
class PeriodicTaskThread;
class SystemClock;

// A key is a process name, optionally preceded by a source and "/". Counting works from
// construction; reports start with setConfig, which runs them on the thread
// "ProcessAggregatorSendMetrics" under the engine-wide mutex, once per interval. The sender
// queues what it is given, so nothing waits for the sync application under the mutex.
// `sender`, `engineMutex`, `exitSignal` and the clock must outlive the aggregator.
class ProcessAggregatorImpl : public ProcessAggregator, private NonCopyable {
 public:
  // Intervals on the real clock.
  ProcessAggregatorImpl(IpcSender& sender, CheckableMutex& engineMutex, ExitSignal& exitSignal);
  // Intervals on `clock`.
  ProcessAggregatorImpl(IpcSender& sender, CheckableMutex& engineMutex, ExitSignal& exitSignal,
                        const SystemClock& clock);
  // Stops the send thread first, so the caller must not hold the engine-wide mutex.
  ~ProcessAggregatorImpl() override;

  // The running interval's count of the key.
  std::uint64_t getCountForName(const std::string& processName, FSActivityType type) override;
  void postProcessMSync(const std::string& processName) override;
  void postProcessHydration(const std::string& processName) override;
  void setShowPromptFlag(bool show) override;
  // Starts the send thread, replacing (and first stopping) any earlier one; the caller must not
  // hold the engine-wide mutex, which a replaced thread may be waiting for. A `recordsHeld` of 0
  // counts as 1. Not to be called on two threads at once.
  void setConfig(const ProcessAggregatorConfig& config) override;

 private:
  // A key's last `recordsHeld` active intervals, oldest first.
  using Window = std::deque<ProcessCounts>;

  // One interval's report; the periodic task.
  void trySendMetrics();
  void sendPerMinuteMetric(const std::string& name, const std::string& source, std::uint64_t count,
                           FSActivityType type);
  void sendProcessMetric(const std::string& metricName, const std::string& name, const std::string& source,
                         std::uint64_t value);
  // The upper medians (msync, hydration) of a window that holds at least one record.
  static std::pair<std::uint64_t, std::uint64_t> extractMedians(const Window& window);
  // Takes the send thread out under the engine-wide mutex and stops it without holding it.
  void stopSendThread();

  IpcSender& sender_;
  CheckableMutex& engineMutex_;
  ExitSignal& exitSignal_;
  const SystemClock* clock_;  // null: the real clock
  std::atomic<bool> showPromptFlag_{false};
  // Guarded by engineMutex_.
  ProcessAggregatorConfig config_;
  std::unordered_map<std::string, ProcessCounts> currentCounts_;
  std::unordered_map<std::string, Window> countHistory_;
  std::unique_ptr<PeriodicTaskThread> sendThread_;
};

}  // namespace kiv
