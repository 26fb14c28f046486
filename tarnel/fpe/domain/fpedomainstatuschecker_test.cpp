/*
 * Checks the timing and content of the enabled metric by moving a manual clock instead of waiting
 * for hours. The helpers start the checker or move time, then hold the test until the checker's
 * thread is waiting on the clock again, so that the recorded metrics can be compared without a
 * race.
 */
#include "tarnel/fpe/domain/fpedomainstatuschecker.h"

#include <gtest/gtest.h>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"
#include "tarnel/ports/ipcsendertestsupport.h"

namespace kiv {
namespace {

using boost::chrono::hours;
using boost::chrono::milliseconds;

MetricData enabledMetric(const char* value) {
  return MetricData("user_enabled_fpedomain", "FPE_DOMAIN_IS_ENABLED", MetricType::COUNT, 1, {},
                    {{MetricField::NUMERIC_VALUE, value}});
}

// The checker on a manual clock over the real domain; metrics land in a recording sender.
class FpeDomainStatusCheckerTest : public test::FileProviderTest {
 protected:
  FpeDomainStatusCheckerTest() : domain_(std::make_shared<FpeDomain>(exitSignal_)) {}

  // Moves the clock and waits until the checker's thread has looked at the new time and waits
  // again.
  void advance(boost::chrono::nanoseconds duration) {
    // Read before the clock moves, since the thread may wake and wait again at once. A waiter
    // count of 1 alone could still be the wait from before the move; a higher blockedWaits shows a
    // new one.
    const auto before = clock_.blockedWaits();
    clock_.advance(duration);
    ASSERT_TRUE(test::waitUntil([&] { return clock_.blockedWaits() > before && clock_.waiters() == 1; }));
  }

  void started(FpeDomainStatusChecker& checker) {
    const auto before = clock_.blockedWaits();
    checker.startFpeDomainStatusChecker(hours(6));
    // On a restart, the single waiter also shows that the replaced thread no longer waits on the
    // clock.
    ASSERT_TRUE(test::waitUntil([&] { return clock_.blockedWaits() > before && clock_.waiters() == 1; }));
  }

  ManualSystemClock clock_;
  // Must be declared before domain_, which is constructed with it.
  ExitSignal exitSignal_;
  test::MetricRecordingIpcSender sender_;
  std::shared_ptr<FpeDomain> domain_;
};

TEST_F(FpeDomainStatusCheckerTest, ReportsEverySixHoursWhetherTheDomainIsEnabled) {
  FpeDomainStatusChecker checker(sender_, domain_, exitSignal_, clock_);
  started(checker);
  // One millisecond short of the interval, so a check that ran early or at once would show up
  // here.
  advance(hours(6) - milliseconds(1));
  EXPECT_TRUE(sender_.metrics().empty());

  // Not registered yet: no domain object, so not enabled.
  advance(milliseconds(1));
  EXPECT_EQ(sender_.metrics(), std::vector<MetricData>{enabledMetric("0")});

  auto completion = std::make_shared<boost::promise<void>>();
  domain_->registerFpeInDefaultLocation("Kiv", "com.kiv.desktop.fpe", completion, true);
  // outcomeOf gives null for a fulfilled promise, so this waits for the registration and requires
  // its success before time moves on.
  ASSERT_FALSE(test::outcomeOf(completion));
  advance(hours(6));
  EXPECT_EQ(sender_.metrics(), (std::vector<MetricData>{enabledMetric("0"), enabledMetric("1")}));
}

TEST_F(FpeDomainStatusCheckerTest, StartingAgainReplacesTheRunningCheck) {
  FpeDomainStatusChecker checker(sender_, domain_, exitSignal_, clock_);
  started(checker);
  // The restart at hour 3 moves the first check from hour 6 to hour 9: nothing is sent at 6, one
  // metric at 9.
  advance(hours(3));
  started(checker);
  // The first thread would have run now.
  advance(hours(3));
  EXPECT_TRUE(sender_.metrics().empty());
  advance(hours(3));
  EXPECT_EQ(sender_.metrics().size(), 1u);
}

TEST_F(FpeDomainStatusCheckerTest, WithoutADomainNothingIsSent) {
  test::LogCapture log;
  FpeDomainStatusChecker checker(sender_, nullptr, exitSignal_, clock_);
  // Called directly on the test's thread; no periodic thread is started.
  checker.checkDomainStatus();
  EXPECT_TRUE(sender_.metrics().empty());
  EXPECT_TRUE(log.contains("Running FpeDomainStatusChecker: checkDomainStatus"));
}

}  // namespace
}  // namespace kiv
