// The block timer's one line and its tick conversion.
#include "FileProviderExt/codeblocktimer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

TEST(CodeBlockTimerTest, WritesOneLineWithItsLabelWhenItGoesAway) {
  test::LogLines log;
  { CodeBlockTimer timer; }
  { CodeBlockTimer timer("Staging"); }
  // The default constructor supplies the label "Block". Only the start of the line is compared,
  // because the seconds differ from run to run.
  EXPECT_TRUE(log.startsWith("Block finished in "));
  EXPECT_TRUE(log.startsWith("Staging finished in "));
}

TEST(CodeBlockTimerTest, ConvertsTicksByTheClocksPeriod) {
  // Casting one second to the clock's own duration gives the tick count for whatever period the
  // platform has, so the test fixes no tick rate.
  const auto oneSecond = std::chrono::duration_cast<CodeBlockTimer::Clock::duration>(std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(CodeBlockTimer::clockTicksToSeconds(static_cast<std::uint64_t>(oneSecond.count())), 1.0);
  EXPECT_DOUBLE_EQ(CodeBlockTimer::clockTicksToSeconds(0), 0.0);
}

}  // namespace
}  // namespace kiv::extension
