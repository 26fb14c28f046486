/*
 * Tallies activity per process key and turns the tallies into metrics once per interval. The
 * counting calls fill the running interval's map; the periodic task reports counts that reach a
 * threshold, appends each to its key's window, judges full windows by their medians, and empties
 * the map for the next interval. Counting, reporting and replacing the thread all happen under the
 * engine-wide mutex, while the thread is always stopped without it.
 */
#include "tarnel/fpe/process/processaggregatorimpl.h"

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <map>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

namespace {

constexpr char kModuleName[] = "processAggregator";
constexpr char kThreadName[] = "ProcessAggregatorSendMetrics";

// Takes the value at index size / 2 of the sorted order: {5, 1, 9, 3} sorts to 1, 3, 5, 9 and
// gives 5, the higher of the two middle values. The vector must not be empty, and it is taken by
// value because nth_element reorders it.
std::uint64_t upperMedian(std::vector<std::uint64_t> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

ProcessAggregatorImpl::ProcessAggregatorImpl(IpcSender& sender, CheckableMutex& engineMutex,
                                             ExitSignal& exitSignal)
    : sender_(sender), engineMutex_(engineMutex), exitSignal_(exitSignal), clock_(nullptr) {}

ProcessAggregatorImpl::ProcessAggregatorImpl(IpcSender& sender, CheckableMutex& engineMutex,
                                             ExitSignal& exitSignal, const SystemClock& clock)
    : sender_(sender), engineMutex_(engineMutex), exitSignal_(exitSignal), clock_(&clock) {}

ProcessAggregatorImpl::~ProcessAggregatorImpl() {
  stopSendThread();
}

std::uint64_t ProcessAggregatorImpl::getCountForName(const std::string& processName, FSActivityType type) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Looks up with find because operator[] would add an entry, and the next report would count a
  // mere question as an active interval.
  const auto it = currentCounts_.find(processName);
  if (it == currentCounts_.end()) {
    return 0;
  }
  return type == FSActivityType::HYDRATION ? it->second.hydrationCount : it->second.msyncCount;
}

void ProcessAggregatorImpl::postProcessMSync(const std::string& processName) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  ++currentCounts_[processName].msyncCount;
}

void ProcessAggregatorImpl::postProcessHydration(const std::string& processName) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  ++currentCounts_[processName].hydrationCount;
}

void ProcessAggregatorImpl::setShowPromptFlag(bool show) {
  showPromptFlag_ = show;
}

void ProcessAggregatorImpl::setConfig(const ProcessAggregatorConfig& config) {
  // The old thread must be gone before the configuration changes and a new thread takes its place.
  stopSendThread();
  ProcessAggregatorConfig accepted = config;
  if (accepted.recordsHeld == 0) {
    // A window of no records would always be full and have no median.
    KIV_LOG_WARNING << "ProcessAggregatorRecordsHeld of 0 is not usable, using 1";
    accepted.recordsHeld = 1;
  }
  // The cap keeps the number of seconds small enough that a thousand times its value still fits a
  // signed 64-bit integer.
  const boost::chrono::seconds interval(static_cast<boost::chrono::seconds::rep>(
      std::min<std::uint64_t>(accepted.secondsPerRecord, static_cast<std::uint64_t>(INT64_MAX) / 1000)));
  std::lock_guard<CheckableMutex> lock(engineMutex_);
  config_ = accepted;
  // The thread's first run takes the engine-wide mutex, so it finds sendThread_ set.
  auto task = [this] { trySendMetrics(); };
  sendThread_ = clock_ != nullptr
                    ? std::make_unique<PeriodicTaskThread>(task, interval, kThreadName, exitSignal_, *clock_)
                    : std::make_unique<PeriodicTaskThread>(task, interval, kThreadName, exitSignal_);
}

// Used by the destructor and by setConfig; without a running thread it does nothing.
void ProcessAggregatorImpl::stopSendThread() {
  std::unique_ptr<PeriodicTaskThread> thread;
  {
    std::lock_guard<CheckableMutex> lock(engineMutex_);
    thread = std::move(sendThread_);
  }
  // Destroyed after the mutex is released: the task takes the same mutex, so waiting here for a
  // running task while holding it would deadlock.
  thread.reset();
}

void ProcessAggregatorImpl::trySendMetrics() {
  std::lock_guard<CheckableMutex> lock(engineMutex_);
  KIV_LOG_DEBUG << "trySendMetrics";
  // Null when stopSendThread has already taken the thread out while this run was waiting for the
  // mutex.
  if (sendThread_) {
    sendThread_->updateLastRunTime();
  }
  const std::uint64_t recordsHeld = config_.recordsHeld;
  for (const auto& [key, counts] : currentCounts_) {
    // Splits at the first slash: "a/b/c" gives source "a" and name "b/c", and a key without a
    // slash is all name.
    const std::size_t slash = key.find('/');
    const std::string source = slash == std::string::npos ? std::string() : key.substr(0, slash);
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    sendPerMinuteMetric(name, source, counts.msyncCount, FSActivityType::MSYNC);
    sendPerMinuteMetric(name, source, counts.hydrationCount, FSActivityType::HYDRATION);

    // Only keys counted in this interval get a record, so idle intervals neither enter a window
    // nor push older records out.
    auto window = countHistory_.try_emplace(key).first;
    window->second.push_back(counts);
    // Usually drops one record, but several after a new configuration has shortened the window:
    // with 5 records and a new length of 3, the push makes 6 and three go.
    while (window->second.size() > recordsHeld) {
      window->second.pop_front();
    }
    if (window->second.size() != recordsHeld) {
      continue;
    }
    // With 3 records held and an msync threshold of 10, the counts 12, 4 and 11 have the median 11
    // and are reported; 12, 4 and 3 have the median 4 and are not.
    const auto [msyncMedian, hydrationMedian] = extractMedians(window->second);
    // Below both thresholds the window stays, so the next active interval judges it again with its
    // oldest record replaced.
    if (msyncMedian < config_.msyncThreshold && hydrationMedian < config_.hydrationThreshold) {
      continue;
    }
    if (msyncMedian >= config_.msyncThreshold) {
      sendProcessMetric("RUNAWAY_PROCESS_MSYNC", name, source, msyncMedian);
      if (showPromptFlag_) {
        sender_.promptUserBlockedProcess(name);
      }
    }
    if (hydrationMedian >= config_.hydrationThreshold) {
      sendProcessMetric("RUNAWAY_PROCESS_HYDRATION", name, source, hydrationMedian);
      if (showPromptFlag_) {
        sender_.promptUserBlockedProcess(name);
      }
    }
    // A reported key starts over and needs a full window of new active intervals before it can be
    // reported from medians again.
    countHistory_.erase(window);
  }
  // Starts the next interval. No count can slip in between report and clearing, as counting needs
  // the mutex held here.
  currentCounts_.clear();
}

void ProcessAggregatorImpl::sendPerMinuteMetric(const std::string& name, const std::string& source,
                                                std::uint64_t count, FSActivityType type) {
  const bool hydration = type == FSActivityType::HYDRATION;
  // A count equal to the threshold is already reported.
  if (count < (hydration ? config_.hydrationThreshold : config_.msyncThreshold)) {
    return;
  }
  const std::string metricName = hydration ? "HYDRATION_PER_MINUTE" : "MSYNC_PER_MINUTE";
  KIV_LOG_INFO << "Runaway " << metricName << " Candidate: " << name << " has a count of: " << count;
  sendProcessMetric(metricName, name, source, count);
}

void ProcessAggregatorImpl::sendProcessMetric(const std::string& metricName, const std::string& name,
                                              const std::string& source, std::uint64_t value) {
  std::map<MetricField, std::string> fields{{MetricField::ITEM_NAME, name},
                                            {MetricField::NUMERIC_VALUE, std::to_string(value)}};
  // The source field is left out, not sent empty, when the key named no source.
  if (!source.empty()) {
    fields.emplace(MetricField::SOURCE, source);
  }
  sender_.sendMetric(MetricData(kModuleName, metricName, MetricType::COUNT, 1, {}, fields));
}

// The two medians are independent and may come from different intervals of the window.
std::pair<std::uint64_t, std::uint64_t> ProcessAggregatorImpl::extractMedians(const Window& window) {
  std::vector<std::uint64_t> msync;
  std::vector<std::uint64_t> hydration;
  for (const ProcessCounts& counts : window) {
    msync.push_back(counts.msyncCount);
    hydration.push_back(counts.hydrationCount);
  }
  return {upperMedian(std::move(msync)), upperMedian(std::move(hydration))};
}

}  // namespace kiv
