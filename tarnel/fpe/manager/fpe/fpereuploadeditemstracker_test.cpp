// The reupload heuristics over a real tarnelfs.db's preferences and a hand-driven clock: which
// names count, the thresholds within a tracking period, the once-per-period metrics, and how a
// detection is stored and stops the engine (exit signal without the engine-wide mutex and
// outside any unit of work, also when the caller had one open).
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/chrono/duration.hpp>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fpenodemetadata_types.h"
#include "nodemetadata_types.h"
#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/wire/metrics.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

constexpr const char* kOriginalKey = FpeReuploadedItemsTracker::kReuploaderDetectedKey;
constexpr const char* kAggressiveKey = FpeReuploadedItemsTracker::kAggressiveReuploaderDetectedKey;
constexpr const char* kDeletionGapKey = FpeReuploadedItemsTracker::kDeletionGapReuploaderDetectedKey;

// A folder named like a conflict copy whose suffix is an account.
ReuploadCandidateInfo candidate(int n, bool isReimport = false) {
  ReuploadCandidateInfo info;
  info.name = "Folder" + std::to_string(n) + " (someone@example.com)";
  info.type = ItemType::FOLDER;
  info.isReimport = isReimport;
  return info;
}

class FpeReuploadedItemsTrackerTest : public ::testing::Test {
 protected:
  FpeReuploadedItemsTrackerTest() { make(); }
  ~FpeReuploadedItemsTrackerTest() override {
    // The tracker is destroyed without the engine-wide mutex.
    if (env.lock.owns_lock()) {
      env.lock.unlock();
    }
    tracker.reset();
  }

  // A fresh tracker with an exit signal of its own.
  void make(std::uint64_t numItemsInWSChangesSet = 0) {
    if (tracker) {
      env.lock.unlock();
      tracker.reset();
      env.lock.lock();
    }
    exitSignal = std::make_unique<ExitSignal>();
    tracker = std::make_unique<FpeReuploadedItemsTracker>(
        env.database, AdditionalReuploaderHeuristicData{numItemsInWSChangesSet}, *exitSignal, sender,
        env.clock);
  }

  // Whether the item stopped the engine; the caller's lock holds the mutex again either way.
  bool stops(const ReuploadCandidateInfo& info) {
    bool stopped = false;
    try {
      tracker->processItem(info, env.lock);
    } catch (const FpeReuploaderDetectedException&) {
      stopped = true;
    }
    EXPECT_TRUE(env.lock.owns_lock());
    return stopped;
  }
  // Feeds candidates first..last; the number of the first that stopped the engine, if any.
  std::optional<int> feed(int first, int last) {
    for (int n = first; n <= last; ++n) {
      if (stops(candidate(n))) {
        return n;
      }
    }
    return std::nullopt;
  }

  // The reasons of the detection metrics, in the order sent.
  std::vector<std::string> detections() const {
    std::vector<std::string> reasons;
    for (const MetricData& metric : sender.metricsNamed("FPE_REUPLOADER_DETECTED")) {
      reasons.push_back(metric.keyValuePairs.at(MetricField::SYNCABILITY_REASON));
    }
    return reasons;
  }
  std::optional<bool> stored(const char* key) const { return env.database.getPreference(key); }

  test::TreeDatabase env;
  test::MetricRecordingIpcSender sender;
  std::unique_ptr<ExitSignal> exitSignal;
  std::unique_ptr<FpeReuploadedItemsTracker> tracker;
};

TEST_F(FpeReuploadedItemsTrackerTest, OnlyFoldersAndEmptyFilesWithAnAccountConflictNameAreCandidates) {
  struct Case {
    std::string name;
    ItemType::type type;
    std::int64_t size;
    bool isCandidate;
  };
  const std::vector<Case> cases = {
      {"notes (first.last@example.com).txt", ItemType::FILE, 0, true},
      {"notes (first.last@example.com).txt", ItemType::FILE, 10, false},
      {"Photos (me@example.org 3)", ItemType::FOLDER, 0, true},
      {"Photos (me@example.org 3)", ItemType::FOLDER, 4096, true},
      {"x (a@b.c).txt", ItemType::FILE, 0, false},  // one-letter final label
      {"App (me@example.org).app", ItemType::MAC_PACKAGE, 0, false},
      {"notes.txt", ItemType::FILE, 0, false},
      {"(me@example.org)", ItemType::FOLDER, 0, false},           // no base name
      {"Old (me@example.org) final", ItemType::FOLDER, 0, true},  // found anywhere in the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();  // a fresh period, so that no case can stop the engine
    ReuploadCandidateInfo info;
    info.name = c.name;
    info.type = c.type;
    info.size = c.size;
    const int before = sender.count("FPE_REUPLOADED_ITEM_FOUND");
    tracker->processItem(info, env.lock);
    EXPECT_EQ(sender.count("FPE_REUPLOADED_ITEM_FOUND") - before, c.isCandidate ? 1 : 0);
  }

  // The two entry points fill the facts from their records.
  make();
  FpeNodeMetadata created;
  created.name = "Doc (me@example.org).txt";
  created.type = ItemType::FILE;
  created.mayAlreadyExist = true;
  created.deletionConflicted = true;
  tracker->processItem(created, false, env.lock);
  EXPECT_EQ(sender.count("FPE_REIMPORT_UPLOAD_DETECTED"), 1);
  NodeMetadata copied;
  copied.name = "Dir (me@example.org 2)";
  copied.type = ItemType::FOLDER;
  make();
  tracker->processEngineConflictItem(copied, env.lock);
  const std::vector<MetricData> found = sender.metricsNamed("FPE_REUPLOADED_ITEM_FOUND");
  ASSERT_GE(found.size(), 2u);
  const MetricData& fromExtension = found[found.size() - 2];
  EXPECT_EQ(fromExtension.moduleName, "FpeReuploadedItemsTracker");
  EXPECT_EQ(fromExtension.keyValuePairs,
            (std::map<MetricField, std::string>{
                {MetricField::ITEM_NAME, "Doc (me@example.org).txt"},
                {MetricField::SOURCE, "mayAlreadyExist"},
                {MetricField::SYNCABILITY_REASON, "deletionConflict"},
                {MetricField::ITEM_TYPE, metrics::itemTypeToString(ItemType::FILE)}}));
  EXPECT_EQ(found.back().keyValuePairs.at(MetricField::SYNCABILITY_REASON), "engineConflict");
  EXPECT_EQ(found.back().keyValuePairs.at(MetricField::SOURCE), "");
}

TEST_F(FpeReuploadedItemsTrackerTest, TwoCandidatesAreAggressiveTwentyAreOriginalWithinHalfAnHour) {
  // Every switch off: detections are reported once per reason and period, nothing stops.
  EXPECT_EQ(feed(1, 1), std::nullopt);
  EXPECT_TRUE(detections().empty()) << "one candidate is no reuploader";
  env.clock.advance(boost::chrono::seconds(1800));  // the last second of the period
  EXPECT_EQ(feed(2, 2), std::nullopt);
  EXPECT_EQ(detections(), (std::vector<std::string>{"aggressiveHeuristic"}));
  EXPECT_EQ(feed(3, 19), std::nullopt);
  EXPECT_EQ(detections().size(), 1u);
  EXPECT_EQ(feed(20, 25), std::nullopt);
  EXPECT_EQ(detections(), (std::vector<std::string>{"aggressiveHeuristic", "originalHeuristic"}));
  EXPECT_FALSE(exitSignal->isExitTriggered());

  // 1801 seconds after the period began, a new one starts with a count of 1 and fresh metrics.
  env.clock.advance(boost::chrono::seconds(1));
  EXPECT_EQ(feed(26, 26), std::nullopt);
  EXPECT_EQ(detections().size(), 2u);
  EXPECT_EQ(feed(27, 27), std::nullopt);
  EXPECT_EQ(detections().back(), "aggressiveHeuristic");
  EXPECT_EQ(detections().size(), 3u);
}

TEST_F(FpeReuploadedItemsTrackerTest, AnEnabledHeuristicStoresItsDetectionAndStopsTheEngine) {
  // The original switch alone: the aggressive reason is only reported, the twentieth stops.
  tracker->enableReuploaderDetection(true, env.lock);
  EXPECT_EQ(feed(1, 30), 20);
  EXPECT_EQ(detections(), (std::vector<std::string>{"aggressiveHeuristic", "originalHeuristic"}));
  EXPECT_TRUE(exitSignal->isExitTriggered());
  EXPECT_EQ(stored(kOriginalKey), true);
  EXPECT_EQ(stored(kAggressiveKey), std::nullopt);
  EXPECT_THROW(exitSignal->throwExceptionIfSet(), FpeReuploaderDetectedException);

  // The aggressive switch stops at the second.
  make();
  tracker->enableAggressiveReuploaderDetection(true, env.lock);
  EXPECT_EQ(feed(1, 30), 2);
  EXPECT_EQ(stored(kAggressiveKey), true);
}

TEST_F(FpeReuploadedItemsTrackerTest, AFirstReimportedCandidateIsADeletionGapOnlyAfterAHugeWorkingSetChange) {
  make(99999);
  tracker->enableDeletionGapReuploaderDetection(true, env.lock);
  EXPECT_FALSE(stops(candidate(1, true)));
  EXPECT_TRUE(detections().empty());

  make(100000);
  tracker->enableDeletionGapReuploaderDetection(true, env.lock);
  EXPECT_FALSE(stops(candidate(1, false))) << "not a reimport";
  make(100000);
  tracker->enableDeletionGapReuploaderDetection(true, env.lock);
  EXPECT_TRUE(stops(candidate(1, true)));
  EXPECT_EQ(detections(), (std::vector<std::string>{"deletionGap"}));
  EXPECT_EQ(stored(kDeletionGapKey), true);
}

TEST_F(FpeReuploadedItemsTrackerTest, SwitchesFollowTheStoredDetectionAndTheCurrentPeriod) {
  {
    TransactionsOnThread transactions(env.database);
    env.database.setPreference(kAggressiveKey, true);
    transactions.commit();
  }
  // Switching off clears the stored fact.
  tracker->enableAggressiveReuploaderDetection(false, env.lock);
  EXPECT_EQ(env.database.getPreference(kAggressiveKey, std::string_view("?")), "0");
  EXPECT_FALSE(exitSignal->isExitTriggered());

  // Switching on while it is stored stops at once.
  {
    TransactionsOnThread transactions(env.database);
    env.database.setPreference(kAggressiveKey, true);
    transactions.commit();
  }
  EXPECT_THROW(tracker->enableAggressiveReuploaderDetection(true, env.lock), FpeReuploaderDetectedException);
  EXPECT_TRUE(env.lock.owns_lock());
  EXPECT_TRUE(exitSignal->isExitTriggered());

  // Switching on after this period already passed a threshold stops only for that reason.
  tracker->enableAggressiveReuploaderDetection(false, env.lock);
  make();
  EXPECT_EQ(feed(1, 2), std::nullopt);
  tracker->enableReuploaderDetection(true, env.lock);
  EXPECT_FALSE(exitSignal->isExitTriggered()) << "the aggressive reason is not the original switch's";
  EXPECT_THROW(tracker->enableAggressiveReuploaderDetection(true, env.lock), FpeReuploaderDetectedException);
  EXPECT_TRUE(exitSignal->isExitTriggered());
  EXPECT_EQ(stored(kAggressiveKey), true);
}

// What the exit signal's slot saw when it ran.
struct Firing {
  std::atomic<bool> fired{false};
  std::atomic<bool> mutexHeldByFiringThread{false};
  std::atomic<bool> unitOpenOnFiringThread{false};
  std::atomic<bool> detectionStoredBefore{false};
};

TEST_F(FpeReuploadedItemsTrackerTest, TheExitFiresWithoutTheMutexAndOutsideAnyUnitOfWork) {
  Firing firing;
  exitSignal->connect([&] {
    firing.mutexHeldByFiringThread = test::isTaken(env.engineMutex);
    firing.unitOpenOnFiringThread = TransactionsOnThread::isInProgress();
    // A slot may take the engine-wide mutex.
    CheckableMutexLock lock(env.engineMutex);
    firing.detectionStoredBefore = env.database.getPreference(kAggressiveKey, false);
    firing.fired = true;
  });
  tracker->enableAggressiveReuploaderDetection(true, env.lock);
  EXPECT_EQ(feed(1, 2), 2);
  EXPECT_TRUE(firing.fired);
  EXPECT_FALSE(firing.mutexHeldByFiringThread);
  EXPECT_FALSE(firing.unitOpenOnFiringThread);
  EXPECT_TRUE(firing.detectionStoredBefore);
}

TEST_F(FpeReuploadedItemsTrackerTest, ADetectionInsideTheCallersUnitOfWorkSurvivesItsRollback) {
  Firing firing;
  exitSignal->connect([&] {
    firing.mutexHeldByFiringThread = test::isTaken(env.engineMutex);
    firing.unitOpenOnFiringThread = TransactionsOnThread::isInProgress();
    CheckableMutexLock lock(env.engineMutex);
    firing.detectionStoredBefore = env.database.getPreference(kAggressiveKey, false);
    firing.fired = true;
  });
  tracker->enableAggressiveReuploaderDetection(true, env.lock);
  EXPECT_EQ(feed(1, 1), std::nullopt);
  {
    // The caller's unit: the exception ends it without a commit.
    TransactionsOnThread transactions(env.database);
    env.database.setPreference("callersWork", true);
    EXPECT_TRUE(stops(candidate(2)));
    EXPECT_FALSE(exitSignal->isExitTriggered()) << "fired inside the caller's unit";
  }
  EXPECT_EQ(stored("callersWork"), std::nullopt) << "the caller's unit rolled back";
  EXPECT_FALSE(exitSignal->isExitTriggered()) << "fired while the caller holds the mutex";

  env.lock.unlock();
  ASSERT_TRUE(test::waitUntil([&] { return firing.fired.load(); }));
  EXPECT_FALSE(firing.mutexHeldByFiringThread);
  EXPECT_FALSE(firing.unitOpenOnFiringThread);
  EXPECT_TRUE(firing.detectionStoredBefore) << "stored before the signal fired";
  env.lock.lock();
  EXPECT_EQ(stored(kAggressiveKey), true);
  EXPECT_THROW(exitSignal->throwExceptionIfSet(), FpeReuploaderDetectedException);
}

TEST(ReuploaderDetectedReasonTest, TextsOfTheReasonsAndTheHeuristicData) {
  EXPECT_EQ(toString(ReuploaderDetectedReason::aggressiveHeuristic), "aggressiveHeuristic");
  EXPECT_EQ(toString(ReuploaderDetectedReason::deletionGap), "deletionGap");
  EXPECT_EQ(toString(ReuploaderDetectedReason::originalHeuristic), "originalHeuristic");
  EXPECT_EQ(toString(ReuploaderDetectedReason::none), "none");
  EXPECT_EQ(toString(static_cast<ReuploaderDetectedReason>(4)), "");
  std::ostringstream out;
  out << AdditionalReuploaderHeuristicData{42};
  EXPECT_EQ(out.str(), "AdditionalReuploaderHeuristicData - numItemsInWSChangesSet: 42");
}

}  // namespace
}  // namespace kiv
