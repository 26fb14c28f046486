#include "shared/logging/logvalue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"

namespace kiv::logging {
namespace {

namespace kl = kiv::platform::kivlogger;
using namespace std::string_literals;

TEST(LogValue, EscapesWhatWouldCorruptTheLogAndKeepsValidText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nlines\r", "tab\tand\nlines\r"},  // the logger writes these escaped itself
      {"a\0b"s, "a\\x00b"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"cut \xe2\x80", "cut \\xe2\\x80"},            // a character cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logValue(c.in), c.out) << c.in;
  }
}

TEST(LogValue, ShowsTheFirstBytesOfALongValueAndItsSize) {
  EXPECT_EQ(logValue(std::string(10, 'x'), 4), "xxxx\u2026 (10 bytes)");
  EXPECT_EQ(logValue("abcd", 4), "abcd");
  // Never half a character: "é" is two bytes.
  EXPECT_EQ(logValue("ab\xc3\xa9", 3), "ab\u2026 (4 bytes)");
  const std::string megabyte(1 << 20, 'v');
  const std::string shown = logValue(megabyte);
  EXPECT_TRUE(shown == std::string(kMaxLogValueBytes, 'v') + "\u2026 (1048576 bytes)") << shown.size();
}

TEST(LogValue, AListShowsItsFirstElementsAndItsLength) {
  std::vector<int> ids(1'000'000, 7);
  std::ostringstream out;
  out << LogList{ids};
  std::string expected = "[";
  for (std::size_t i = 0; i < kMaxLogListItems; ++i) {
    expected += i == 0 ? "7" : ", 7";
  }
  expected += ", \u2026 (1000000 items)]";
  EXPECT_EQ(out.str(), expected);
  std::ostringstream small;
  small << LogList{std::vector<int>{1, 2}} << LogList{std::vector<int>{}};
  EXPECT_EQ(small.str(), "[1, 2][]");
}

// The record as a whole, whatever went into it: escaped and cut before the logger sees it.
TEST(LogValue, ARecordReachesTheLoggerEscapedAndBounded) {
  std::vector<std::string> records;
  kl::KivLoggerSetObserver([&](int, std::string_view, std::string_view text) { records.emplace_back(text); });
  LUM_LOG_INFO << "raw "
               << "a\0b\xff"s;
  LUM_LOG_INFO << std::string(kMaxLogRecordBytes + 10, 'r');
  LUM_LOG_INFO << "value " << LogValue{"q\0"s};
  kl::KivLoggerSetObserver(nullptr);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "raw a\\x00b\\xff");
  EXPECT_TRUE(records[1] == std::string(kMaxLogRecordBytes, 'r') + "\u2026 (" +
                                std::to_string(kMaxLogRecordBytes + 10) + " bytes)")
      << records[1].size() << " bytes";
  EXPECT_EQ(records[2], "value q\\x00");
}

}  // namespace
}  // namespace kiv::logging
