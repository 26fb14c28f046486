// Reimport timing over a real tarnelfs.db and a hand-driven clock: the start time of the first
// reimported item is kept across restarts, and the duration is reported only when the import
// finishes after a change of the backing-store identity.
#include "tarnel/fpe/manager/fpe/reimporttracker.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/ports/ipcsendertestsupport.h"

namespace kiv {
namespace {

class ReimportTrackerTest : public ::testing::Test {
 protected:
  ReimportTrackerTest() : tracker(std::make_unique<ReimportTracker>(env.database, env.clock, sender)) {}

  std::optional<std::uint64_t> storedStart() {
    return env.database.getFpeReimportTime(ReimportTracker::reimportStartDBKey);
  }

  test::TreeDatabase env;
  test::MetricRecordingIpcSender sender;
  std::unique_ptr<ReimportTracker> tracker;
};

TEST_F(ReimportTrackerTest,
       TheFirstItemStartsTheReimportAndTheFinishAfterAnIdentityChangeReportsItsDuration) {
  const std::int64_t start = env.clock.now();
  tracker->startTrackingReimport();
  env.clock.advance(boost::chrono::seconds(40));
  tracker->startTrackingReimport();
  EXPECT_EQ(storedStart(), static_cast<std::uint64_t>(start)) << "only the first item counts";
  EXPECT_EQ(sender.count("FPE_REIMPORT_START"), 1);
  EXPECT_EQ(sender.metricsNamed("FPE_REIMPORT_START").at(0).moduleName, "reimportertracker");

  // Finished without an identity change: nothing happens.
  tracker->stopTrackingReimport();
  EXPECT_EQ(storedStart(), static_cast<std::uint64_t>(start));
  EXPECT_EQ(sender.count("FPE_REIMPORT_END"), 0);

  // A restart reads the reimport in progress back.
  tracker = std::make_unique<ReimportTracker>(env.database, env.clock, sender);
  env.clock.advance(boost::chrono::seconds(60));
  tracker->startTrackingReimport();
  EXPECT_EQ(storedStart(), static_cast<std::uint64_t>(start));
  EXPECT_EQ(sender.count("FPE_REIMPORT_START"), 1);

  tracker->notifyBackingStoreIdentityChange();
  tracker->stopTrackingReimport();
  const auto ends = sender.metricsNamed("FPE_REIMPORT_END");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].metricType, MetricType::TIME);
  EXPECT_EQ(ends[0].metricValue, 100);
  EXPECT_EQ(storedStart(), std::nullopt);

  // Both flags went back: a new reimport starts afresh, and its finish needs a new change.
  tracker->startTrackingReimport();
  EXPECT_EQ(storedStart(), static_cast<std::uint64_t>(start + 100));
  tracker->stopTrackingReimport();
  EXPECT_EQ(sender.count("FPE_REIMPORT_END"), 1);
}

TEST_F(ReimportTrackerTest, AFinishWithoutAStartOnlyWarns) {
  tracker->notifyBackingStoreIdentityChange();
  tracker->stopTrackingReimport();
  EXPECT_EQ(sender.count("FPE_REIMPORT_END_WITH_NO_REIMPORT_START"), 1);
  EXPECT_EQ(sender.count("FPE_REIMPORT_END"), 0);
  // The identity change is still known: the next reimport's finish reports.
  tracker->startTrackingReimport();
  env.clock.advance(boost::chrono::seconds(5));
  tracker->stopTrackingReimport();
  ASSERT_EQ(sender.count("FPE_REIMPORT_END"), 1);
  EXPECT_EQ(sender.metricsNamed("FPE_REIMPORT_END")[0].metricValue, 5);
}

TEST_F(ReimportTrackerTest, AStartInsideAUnitOfWorkThatRollsBackLeavesNoReimport) {
  {
    TransactionsOnThread transactions(env.database);
    tracker->startTrackingReimport();
  }
  EXPECT_EQ(storedStart(), std::nullopt);
  // The tracker agrees with the database: the next item starts the reimport.
  env.clock.advance(boost::chrono::seconds(3));
  tracker->startTrackingReimport();
  EXPECT_EQ(storedStart(), static_cast<std::uint64_t>(env.clock.now()));
}

}  // namespace
}  // namespace kiv
