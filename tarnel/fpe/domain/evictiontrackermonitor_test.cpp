// The eviction monitor over a real item tracker and its real executor, with a domain that
// answers each file's eviction as the test says: which files are evicted, retried or dropped.
#include "tarnel/fpe/domain/evictiontrackermonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

enum class Answer { Evicted, EvictionFails, OtherError };

// Answers every eviction of a file as `answers` says (evicted when not listed) and counts them.
class AnsweringDomain : public test::NullFpeDomain {
 public:
  void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) override {
    Answer answer = Answer::Evicted;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++evictions_[inodeId];
      timeouts_.push_back(timeout);
      if (const auto found = answers.find(inodeId); found != answers.end()) {
        answer = found->second;
      }
    }
    if (answer == Answer::EvictionFails) {
      KIV_THROW(FpeFailedToEvictFileException() << exceptionInodeIdObject(inodeId.get()));
    }
    if (answer == Answer::OtherError) {
      throw std::runtime_error("connection lost");
    }
  }
  int evictions(InodeId inodeId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = evictions_.find(inodeId);
    return found == evictions_.end() ? 0 : found->second;
  }
  std::vector<std::chrono::milliseconds> timeouts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return timeouts_;
  }

  // Set before the monitor runs.
  std::map<InodeId, Answer> answers;

 private:
  mutable std::mutex mutex_;  // guards evictions_ and timeouts_
  std::map<InodeId, int> evictions_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

class EvictionTrackerMonitorTest : public ::testing::Test {
 protected:
  // Tracked and shield-disabled, answered as given.
  void track(InodeId inodeId, Answer answer) {
    domain.answers[inodeId] = answer;
    shieldTracker.add(inodeId);
    tracker.startTracking(inodeId);
  }
  // One check, then the wait until every eviction it scheduled has ended: the file is queued
  // again or no longer tracked.
  void checkAndSettle(InodeId inodeId) {
    monitor.checkEvictionTracker();
    ASSERT_TRUE(test::waitUntil([&] { return !tracker.empty() || !tracker.contains(inodeId); }));
  }

  test::LogCapture logs;
  ExitSignal exitSignal;
  test::MetricRecordingIpcSender ipc;
  AnsweringDomain domain;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  ItemTracker tracker;
  EvictionTrackerMonitor monitor{tracker, exitSignal, ipc, domain, shieldTracker};
};

TEST_F(EvictionTrackerMonitorTest, AFileWhoseEvictionKeepsFailingIsDroppedAfterThreeAttempts) {
  const InodeId inodeId(40);
  track(inodeId, Answer::EvictionFails);

  for (int check = 0; check < 10 && tracker.contains(inodeId); ++check) {
    checkAndSettle(inodeId);
  }

  EXPECT_FALSE(tracker.contains(inodeId));
  EXPECT_EQ(domain.evictions(inodeId), 3);
  EXPECT_EQ(domain.timeouts(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(30000)));
  EXPECT_EQ(logs.count("Max attempts reached for inode: 40"), 1);
  const std::vector<test::MetricRecordingIpcSender::Sent> sent = ipc.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& metric : sent) {
    EXPECT_EQ(metric.metricName, "FPE_SYSTEM_FILE_EVICTION_ERROR");
    EXPECT_EQ(metric.moduleName, "shield_remote_edit_mfo");
    EXPECT_EQ(metric.inodeId, inodeId);
  }
  EXPECT_TRUE(ipc.unexpectedCalls().empty());
}

// Each row: one file, one check; it ends untracked after the given number of evictions.
TEST_F(EvictionTrackerMonitorTest, OneCheckEndsTheTrackingOfFilesThatNeedNoRetry) {
  struct Row {
    const char* what;
    InodeId inodeId;
    Answer answer;
    bool shieldDisabled;
    std::uint64_t earlierAttempts;
    int evictions;
    std::string logged;
  };
  const std::vector<Row> rows{
      {"evicted", InodeId(10), Answer::Evicted, true, 0, 1,
       "Scheduling task for evicting cache from system for inodeId: 10"},
      {"downloads allowed again", InodeId(11), Answer::Evicted, false, 0, 0,
       "InodeId is no longer shield disabled: 11"},
      {"other failure", InodeId(12), Answer::OtherError, true, 1, 1,
       "Unknown error occurred while evicting from system cache: 12"},
      {"out of attempts", InodeId(13), Answer::EvictionFails, true, 3, 0,
       "Max attempts reached for inode: 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    track(row.inodeId, row.answer);
    if (!row.shieldDisabled) {
      shieldTracker.remove(row.inodeId);
    }
    for (std::uint64_t i = 0; i < row.earlierAttempts; ++i) {
      tracker.incrementAttemptCount(*tracker.getNextItem());
    }

    checkAndSettle(row.inodeId);

    EXPECT_FALSE(tracker.contains(row.inodeId));
    EXPECT_TRUE(tracker.empty());
    EXPECT_EQ(domain.evictions(row.inodeId), row.evictions);
    EXPECT_EQ(logs.count(row.logged), 1);
  }
  EXPECT_TRUE(ipc.sent().empty());
}

// The periodic thread checks on its own; starting it again replaces it, and the replacement
// checks too.
TEST_F(EvictionTrackerMonitorTest, ThePeriodicThreadChecksTheTrackerAndARestartReplacesIt) {
  track(InodeId(50), Answer::Evicted);
  // The second file's answer is set while no thread runs; only its tracking comes later.
  domain.answers[InodeId(51)] = Answer::Evicted;
  shieldTracker.add(InodeId(51));
  monitor.startMonitoringEvictionTracker(boost::chrono::milliseconds(100));
  EXPECT_TRUE(test::waitUntil([&] { return !tracker.contains(InodeId(50)); }));

  monitor.startMonitoringEvictionTracker(boost::chrono::milliseconds(100));
  tracker.startTracking(InodeId(51));
  EXPECT_TRUE(test::waitUntil([&] { return !tracker.contains(InodeId(51)); }));

  EXPECT_EQ(domain.evictions(InodeId(50)), 1);
  EXPECT_EQ(domain.evictions(InodeId(51)), 1);
  EXPECT_EQ(logs.count("Starting eviction tracker thread at a 100 ms interval"), 2);
  EXPECT_EQ(logs.count("eviction tracker thread had an unexpected error"), 0);
}

}  // namespace
}  // namespace kiv
