/*
 * Pins the exact texts of the formatting functions, since log records show them verbatim. The size
 * cases sit on the unit boundaries and at the limits of the 64-bit types. The string cases cover
 * control bytes, multi-byte characters and an embedded zero byte.
 */
#include "tarnel/runtime/fmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kiv::fmt {
namespace {

TEST(FmtTest, PrettySizeUsesTheLargestFittingUnit) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // In the last row the count has no exact double and rounds to 2^64; divided by 2^40 that is
  // 2^24, or 16777216.
  const Case cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1024 [1.000KB]"},
      {1536, "1536 [1.500KB]"},
      {1048575, "1048575 [1023.999KB]"},
      {1048576, "1048576 [1.000MB]"},
      {5368709120ULL, "5368709120 [5.000GB]"},
      {1099511627776ULL, "1099511627776 [1.000TB]"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615 [16777216.000TB]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prettySize(c.bytes), c.text);
  }
}

TEST(FmtTest, PrettySizeOfSignedCounts) {
  EXPECT_EQ(prettySize(std::int64_t{1536}), "1536 [1.500KB]");
  EXPECT_EQ(prettySize(std::int64_t{-1536}), "-1536 [-1.500KB]");
  EXPECT_EQ(prettySize(std::int64_t{-5}), "-5");
  // The magnitude is 2^63, and 2^63 / 2^40 = 2^23 = 8388608.
  EXPECT_EQ(prettySize(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808 [-8388608.000TB]");
  // Plain integer literals and other widths pick the form of their signedness.
  EXPECT_EQ(prettySize(2048), "2048 [2.000KB]");
  EXPECT_EQ(prettySize(2048ULL), "2048 [2.000KB]");
  EXPECT_EQ(prettySize(-2048LL), "-2048 [-2.000KB]");
}

TEST(FmtTest, NodeTextQuotesThePathAsBoostDoes) {
  EXPECT_EQ(nodeLogText(InodeId(42), "/Docs/report.txt"), "inodeId: 42, path: \"/Docs/report.txt\"");
  EXPECT_EQ(nodeLogText(InodeId(5), "/a \"b\" & c"), "inodeId: 5, path: \"/a &\"b&\" && c\"");
}

TEST(FmtTest, PrintableAsciiEscapesEveryByteOutsideThePrintableRange) {
  struct Case {
    std::string text;
    const char* printed;
  };
  // In the second row the newline becomes "\xa" and the b after it is the plain letter. The zero
  // byte needs the explicit length, or the string would end before it.
  const Case cases[] = {
      {"domain-1 ~", "domain-1 ~"},
      {"a\nb", "a\\xab"},
      {"\x1f", "\\x1f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {std::string("\0\x7f", 2), "\\x0\\x7f"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printableAscii(c.text), c.printed) << c.printed;
  }
}

}  // namespace
}  // namespace kiv::fmt
