/*
 * Feeds msyncs and hydrations per process name to the aggregator, ends its intervals by advancing
 * a manual clock, and reads what its send thread handed to a recording sender. Posts and counts go
 * through the mutex that the aggregator shares, while configuring and ending an interval leave
 * that mutex free for the thread. Both of those return only when the thread blocks on the clock
 * again, so the results of an interval are complete when a test reads them. Each test configures
 * before it ends its first interval.
 */
#include "tarnel/fpe/process/processaggregatorimpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using test::waitUntil;

// Keeps the metrics and prompts; every other call is of no interest here. Called on the send
// thread while the test reads.
class AggregatorIpcSender : public test::MetricRecordingIpcSender {
 public:
  // Returns a copy made under the lock, so a test compares a stable list even if the send thread
  // appends meanwhile.
  std::vector<std::string> prompts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
  }

  void promptUserBlockedProcess(const std::string& processName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    prompts_.push_back(processName);
  }

 private:
  mutable std::mutex mutex_;  // guards prompts_
  std::vector<std::string> prompts_;
};

// Builds the metric a test expects, to be compared as a whole. The measured number travels as text
// in a field, while the metric's own count stays 1.
MetricData processMetric(const std::string& metricName, const std::string& name, const std::string& value,
                         const std::string& source = "") {
  std::map<MetricField, std::string> fields{{MetricField::ITEM_NAME, name},
                                            {MetricField::NUMERIC_VALUE, value}};
  // A process without a source has no such field at all; an empty one would make the comparison
  // fail.
  if (!source.empty()) {
    fields.emplace(MetricField::SOURCE, source);
  }
  return MetricData("processAggregator", metricName, MetricType::COUNT, 1, {}, fields);
}

constexpr std::uint64_t kSecondsPerRecord = 60;

// The aggregator with its send thread on a manual clock; interval() lets exactly one report run.
class ProcessAggregatorTest : public ::testing::Test {
 protected:
  void configure(std::uint64_t msyncThreshold, std::uint64_t hydrationThreshold, std::uint64_t recordsHeld,
                 bool showPrompt = false) {
    aggregator_->setShowPromptFlag(showPrompt);
    // Read before the new configuration is set: the thread may block again at once, and a number
    // read later could already include that wait, leaving the condition below unmet.
    const std::uint64_t waitsBefore = clock_.blockedWaits();
    aggregator_->setConfig({msyncThreshold, hydrationThreshold, recordsHeld, kSecondsPerRecord});
    ASSERT_TRUE(waitUntil([&] { return clock_.blockedWaits() > waitsBefore && clock_.waiters() == 1; }));
  }

  void post(const std::string& key, std::uint64_t msyncs, std::uint64_t hydrations = 0) {
    CheckableMutexLock lock(mutex_);
    for (std::uint64_t i = 0; i < msyncs; ++i) {
      aggregator_->postProcessMSync(key);
    }
    for (std::uint64_t i = 0; i < hydrations; ++i) {
      aggregator_->postProcessHydration(key);
    }
  }

  std::uint64_t count(const std::string& key, FSActivityType type) {
    CheckableMutexLock lock(mutex_);
    return aggregator_->getCountForName(key, type);
  }

  // Ends the running interval: the report runs and the thread waits for the next one.
  void interval() {
    // Taken before the clock moves, since the thread may report and block again before the next
    // statement runs.
    const std::uint64_t waitsBefore = clock_.blockedWaits();
    clock_.advance(boost::chrono::seconds(kSecondsPerRecord));
    ASSERT_TRUE(waitUntil([&] { return clock_.blockedWaits() > waitsBefore && clock_.waiters() == 1; }));
  }

  ManualSystemClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
  AggregatorIpcSender sender_;
  // Declared after the sender, mutex, exit signal and clock it is built from, so it is destroyed
  // before them.
  std::unique_ptr<ProcessAggregatorImpl> aggregator_ =
      std::make_unique<ProcessAggregatorImpl>(sender_, mutex_, exitSignal_, clock_);
};

// A threshold is reached by an equal count: with 25 msyncs and 20 hydrations as limits, Preview
// reports its 20 hydrations but not its 24 msyncs, and the worker's 25 msyncs suffice. The source
// is the part before the first slash, so "backup/daemon/worker" becomes item "daemon/worker" of
// "backup".
TEST_F(ProcessAggregatorTest, ReportsTheProcessesOverAThresholdOnceAnIntervalWithTheirSource) {
  post("Finder", 30);
  post("Preview", 24, 20);
  post("Finder/quicklookd", 0, 21);
  post("backup/daemon/worker", 25);
  EXPECT_EQ(count("Finder", FSActivityType::MSYNC), 30u);
  EXPECT_EQ(count("Preview", FSActivityType::HYDRATION), 20u);
  EXPECT_EQ(count("Safari", FSActivityType::MSYNC), 0u);

  configure(25, 20, 10);
  EXPECT_TRUE(sender_.metrics().empty()) << "counting alone reports nothing";
  interval();

  std::vector<MetricData> metrics = sender_.metrics();
  const std::vector<MetricData> expected{
      processMetric("MSYNC_PER_MINUTE", "Finder", "30"),
      processMetric("HYDRATION_PER_MINUTE", "Preview", "20"),
      processMetric("HYDRATION_PER_MINUTE", "quicklookd", "21", "Finder"),
      processMetric("MSYNC_PER_MINUTE", "daemon/worker", "25", "backup"),
  };
  ASSERT_EQ(metrics.size(), expected.size());
  // Looks each metric up instead of comparing lists, so the order in which processes are reported
  // does not matter; the size check above rules out extras.
  for (const auto& metric : expected) {
    EXPECT_NE(std::find(metrics.begin(), metrics.end(), metric), metrics.end())
        << metric.metricName << " " << metric.keyValuePairs.at(MetricField::ITEM_NAME);
  }
  EXPECT_EQ(count("Finder", FSActivityType::MSYNC), 0u) << "each interval starts from zero";

  // An interval without posts adds no metric, so the total stays at four.
  interval();
  EXPECT_EQ(sender_.metrics().size(), expected.size());
}

// Sorted, the counts are 1 to 10 and the two middle ones are 5 and 6. The upper one, 6, meets the
// threshold of 6 and is the value reported; the lower one would not have been enough.
TEST_F(ProcessAggregatorTest, JudgesTheUpperMedianOfAFullWindowOfActiveIntervalsThenStartsAnew) {
  configure(6, 100, 10, true);
  // Counts 1 to 10 out of order, with idle intervals between, which keep the window.
  const std::uint64_t counts[] = {7, 2, 10, 4, 1, 9, 3, 6, 8, 5};
  for (std::size_t i = 0; i < 9; ++i) {
    post("Spotlight/mds", counts[i]);
    interval();
    interval();
  }
  EXPECT_TRUE(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC").empty()) << "nine active intervals are no window";
  post("Spotlight/mds", counts[9]);
  interval();
  EXPECT_EQ(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC"),
            (std::vector<MetricData>{processMetric("RUNAWAY_PROCESS_MSYNC", "mds", "6", "Spotlight")}));
  EXPECT_EQ(sender_.prompts(), (std::vector<std::string>{"mds"}));
  EXPECT_TRUE(sender_.metricsNamed("RUNAWAY_PROCESS_HYDRATION").empty());

  // The judged window is gone: nine more busy intervals are not judged.
  for (int i = 0; i < 9; ++i) {
    post("Spotlight/mds", 50);
    interval();
  }
  // Had even one old record stayed, the nine new ones would have filled the window of ten and its
  // median of 50 would have made a second metric.
  EXPECT_EQ(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC").size(), 1u);
}

// With three records held, 10, 1, 1 has median 1. The fourth interval pushes out the first 10 and
// leaves 1, 1, 10, again median 1. The fifth leaves 1, 10, 10, whose median 10 passes the
// threshold of 6.
TEST_F(ProcessAggregatorTest, AWindowBelowTheThresholdsSlidesOverItsOldestRecord) {
  configure(6, 100, 3);
  for (std::uint64_t msyncs : {10, 1, 1, 10}) {
    post("app", msyncs);
    interval();
  }
  EXPECT_TRUE(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC").empty())
      << "medians 1 of 10, 1, 1 and of 1, 1, 10";
  post("app", 10);
  interval();
  EXPECT_EQ(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC"),
            (std::vector<MetricData>{processMetric("RUNAWAY_PROCESS_MSYNC", "app", "10")}));
  EXPECT_TRUE(sender_.prompts().empty()) << "prompts are off";
}

// A window of one record is full after each active interval, so 30 msyncs are judged at once
// against 25, and the single msync of the next interval is judged alone and stays below.
TEST_F(ProcessAggregatorTest, AWindowOfNoRecordsCountsAsOne) {
  test::LogCapture log;
  configure(25, 20, 0);
  EXPECT_EQ(log.count("ProcessAggregatorRecordsHeld of 0"), 1);
  post("Finder", 30);
  interval();
  EXPECT_EQ(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC"),
            (std::vector<MetricData>{processMetric("RUNAWAY_PROCESS_MSYNC", "Finder", "30")}));
  post("Finder", 1);
  interval();
  EXPECT_EQ(sender_.metricsNamed("RUNAWAY_PROCESS_MSYNC").size(), 1u);
}

}  // namespace
}  // namespace kiv
