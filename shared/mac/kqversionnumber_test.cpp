#include "shared/mac/kqversionnumber.h"

#include <gtest/gtest.h>

using kiv::KQVersionNumber;

TEST(KQVersionNumber, Components) {
  const struct {
    std::optional<std::string> text;
    std::vector<std::int32_t> numbers;
  } cases[] = {
      {"24.3.1", {24, 3, 1}},
      {"1.2-beta", {1, 2, 0}},
      {"1..2.", {1, 0, 2, 0}},
      {"_3", {0, 3}},
      {"1+2.3", {1, 3}},     // a symbol does not split
      {"1 2.3", {1, 3}},     // nor does a space
      {" 7.-2", {7, 0, 2}},  // the minus sign is punctuation
      {"4\u2014"
       "5",
       {4, 5}},  // so is an em dash
      {"2b.9x", {2, 9}},
      {"99999999999.1", {2147483647, 1}},
      {"", {0}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    KQVersionNumber v(c.text);
    EXPECT_EQ(v.versionNumbers(), c.numbers) << c.text.value_or("<none>");
    EXPECT_EQ(v.stringValue(), c.text.value_or(""));
  }
}

TEST(KQVersionNumber, Compare) {
  const struct {
    std::optional<std::string> a, b;
    int expected;
  } cases[] = {
      {"1.2", "1.2", 0},        {"1.2", "1.2.0", -1}, {"10.0", "9.9.9", 1},
      {"2.10", "2.9", 1},       {"", "0", 0},         {std::nullopt, "", -1},
      {"1.2-beta", "1.2.0", 0}, {"3", "3.0.1", -1},   {std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    KQVersionNumber a(c.a), b(c.b);
    EXPECT_EQ(a.compare(b), c.expected) << c.a.value_or("<none>") << " vs " << c.b.value_or("<none>");
    // Swapping the operands must flip the sign, so each row also proves the opposite order; for a
    // 0 row both directions must give 0.
    EXPECT_EQ(b.compare(a), -c.expected) << c.b.value_or("<none>") << " vs " << c.a.value_or("<none>");
  }
  EXPECT_EQ(KQVersionNumber(std::string("24.3.1")).mostSignificantVersionNumber(), 24);
  EXPECT_EQ(KQVersionNumber(std::nullopt).mostSignificantVersionNumber(), 0);
}

TEST(KQVersionNumber, WhiteSpaceAnywhere) {
  // The last two hold U+00A0 and U+3000, which take several bytes in UTF-8 and are found only by
  // decoding whole characters.
  for (const char* text : {" 2.9.0", "2.9.0\n", "2.\t9", "2.9\u00a0", "2\u3000.9"}) {
    EXPECT_TRUE(KQVersionNumber::hasWhiteSpace(text)) << text;
  }
  for (const char* text : {"2.9.0", "1.2-beta", "", "2_9\u2014"}) {
    EXPECT_FALSE(KQVersionNumber::hasWhiteSpace(text)) << text;
  }
}
