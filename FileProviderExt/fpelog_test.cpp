/*
 * Checks three properties of the logging macros through an observer that stores each record as its
 * level number and text. A record starts with default stream formatting, a record made while
 * another is being streamed arrives whole, and operands are not evaluated when no observer is set.
 */
#include "FileProviderExt/fpelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <vector>

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

// A value whose printing logs a record of its own.
struct Chatty {
  int value;
};
std::ostream& operator<<(std::ostream& out, const Chatty& chatty) {
  KIVFP_LOG_DEBUG << "printing " << chatty.value;
  return out << "chatty " << chatty.value;
}

class FpeLogTest : public ::testing::Test {
 protected:
  FpeLogTest() {
    kl::KivLoggerSetObserver([this](int level, std::string_view, std::string_view text) {
      records_.push_back(std::to_string(level) + " " + std::string(text));
    });
  }
  // The observer captures this, so it is removed before records_ is destroyed; a later record
  // would otherwise write into a dead fixture.
  ~FpeLogTest() override { kl::KivLoggerSetObserver(nullptr); }
  std::vector<std::string> records_;
};

TEST_F(FpeLogTest, EachRecordStartsEmptyInTheDefaultFormatAndRecordsNestWhole) {
  KIVFP_LOG_INFO << std::hex << std::showbase << std::setfill('0') << 255 << " " << 1.0 / 3;
  KIVFP_LOG_WARNING << 255 << " " << 1.0 / 3;
  KIVFP_LOG_ERROR << "outer " << Chatty{7} << " done";
  // 255 without the 0x prefix shows that hex and showbase ended with the first record. The level 1
  // record precedes the level 4 one because it is completed while the outer statement is still
  // streaming.
  EXPECT_THAT(records_, ::testing::ElementsAre("2 0xff 0.333333", "3 255 0.333333", "1 printing 7",
                                               "4 outer chatty 7 done"));
}

TEST_F(FpeLogTest, ARecordThatGoesNowhereIsNotMade) {
  kl::KivLoggerSetObserver(nullptr);
  int evaluated = 0;
  const auto count = [&] { return ++evaluated; };
  KIVFP_LOG_ERROR << "nobody listens " << count();
  EXPECT_EQ(evaluated, 0);
  // The statement stays one statement in an if without braces.
  if (evaluated == 0)
    KIVFP_LOG_INFO << count();
  else
    ++evaluated;
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace kiv::extension
