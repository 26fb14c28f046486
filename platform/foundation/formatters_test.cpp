/*
 * Pins the exact English text of the byte-count, duration, integer and date formatters, mostly at
 * edges of rounding, unit choice and sign. The clocks have no fixed value to compare with, so they
 * are checked only for being positive and not running backwards. The last test feeds the PNG
 * encoder's output to the PNG reader, then covers lookup by key, refused input and the icon table.
 */
#include "platform/foundation/formatters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>

#include "platform/foundation/image.h"

namespace {

namespace kp = kiv::platform;

// 999499 bytes is 999.499 KB and reads 999, while 999500 rounds to a thousand and so moves up to 1
// MB. INT64_MIN is listed because its magnitude does not fit in a signed 64-bit integer.
TEST(Formatters, ByteCountsInFileStyle) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 KB"},
      {1499, "1 KB"},          {1500, "2 KB"},         {999499, "999 KB"},      {999500, "1 MB"},
      {1500000, "1.5 MB"},     {2000000, "2 MB"},      {1234567890, "1.23 GB"}, {-1500, "-2 KB"},
      {5000000000000, "5 TB"}, {INT64_MAX, "9.22 EB"}, {INT64_MIN, "-9.22 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kp::formatByteCount(c.bytes), c.text) << c.bytes;
  }
}

TEST(Formatters, ByteCountsWithSettings) {
  kp::ByteCountFormatter numeric;
  numeric.setAllowsNonnumericFormatting(false);
  EXPECT_EQ(numeric.string(0), "0 bytes");
  EXPECT_EQ(numeric.string(999999), "1 MB");
  kp::ByteCountFormatter mb;
  mb.setAllowedUnits(kp::ByteCountFormatter::kMB);
  mb.setIncludesUnit(false);
  EXPECT_EQ(mb.string(0), "0");
  // 0.0015 MB rounds to 0.0 and the zero fraction is dropped; with only megabytes allowed there is
  // no smaller unit to turn to.
  EXPECT_EQ(mb.string(1500), "0");
  EXPECT_EQ(mb.string(1500000), "1.5");
  EXPECT_EQ(mb.string(1234000000), "1,234");
  mb.setIncludesUnit(true);
  EXPECT_EQ(mb.string(2000000), "2 MB");
  mb.setAllowedUnits(kp::ByteCountFormatter::kKB);
  // The value that reads "1 MB" above: with no larger unit allowed, the rounded thousand stays,
  // with its comma.
  EXPECT_EQ(mb.string(999999), "1,000 KB");
}

TEST(Formatters, DurationsInShortUnits) {
  using F = kp::DateComponentsFormatter;
  const F hms(F::kHour | F::kMinute | F::kSecond, 2);
  const F dhms(F::kDay | F::kHour | F::kMinute | F::kSecond, 2);
  EXPECT_EQ(hms.string(28 * 3600 + 23 * 60 + 7), "28 hr, 23 min");
  EXPECT_EQ(dhms.string(28 * 3600 + 23 * 60 + 7), "1 day, 4 hr");
  // The unit after days is hours, which is zero and left out; the 30 seconds do not take its
  // place.
  EXPECT_EQ(dhms.string(2 * 86400 + 30), "2 days");
  EXPECT_EQ(hms.string(3605), "1 hr");
  EXPECT_EQ(hms.string(65), "1 min, 5 sec");
  EXPECT_EQ(hms.string(1), "1 sec");
  EXPECT_EQ(hms.string(0), "0 sec");
  EXPECT_EQ(hms.string(-1), std::nullopt);
  EXPECT_EQ(hms.string(std::numeric_limits<double>::infinity()), std::nullopt);
  // Far beyond a 64-bit count of seconds: the test asks only that some text comes back, not what
  // it says.
  EXPECT_TRUE(hms.string(1e300).has_value());
}

TEST(Formatters, GroupedIntegers) {
  EXPECT_EQ(kp::formatGroupedInteger(0), "0");
  EXPECT_EQ(kp::formatGroupedInteger(999), "999");
  EXPECT_EQ(kp::formatGroupedInteger(1234), "1,234");
  EXPECT_EQ(kp::formatGroupedInteger(-1234567), "-1,234,567");
  EXPECT_EQ(kp::formatGroupedInteger(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(Formatters, FullDateInTheLocalZone) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(kp::formatFullDate(0), "Thursday, January 1, 1970");
  // Exactly midnight UTC, which is 19:00 on the 17th at New York's winter offset of five hours.
  EXPECT_EQ(kp::formatFullDate(1797552000), "Friday, December 18, 2026");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // Still the day before in New York.
  EXPECT_EQ(kp::formatFullDate(1797552000), "Thursday, December 17, 2026");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Formatters, ContinuousClockRuns) {
  const double first = kp::continuousSeconds();
  EXPECT_GT(first, 0.0);
  EXPECT_GE(kp::continuousSeconds(), first);
  const double awake = kp::uptimeSeconds();
  EXPECT_GT(awake, 0.0);
  EXPECT_GE(kp::uptimeSeconds(), awake);
}

TEST(Images, PngHeadersAndNamedImages) {
  const std::string png = kp::Image::encodePng(3, 2, std::string(3 * 2 * 4, '\x7f'));
  const auto image = kp::Image::fromData(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3u);
  EXPECT_EQ(image->height(), 2u);
  EXPECT_FALSE(image->isNamed());
  EXPECT_EQ(image->data(), png);

  // Found again by its key while a copy lives, and only then.
  const std::string key = image->key();
  auto other = kp::Image::fromData(kp::Image::encodePng(1, 1, "abcd"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->key(), key);
  ASSERT_TRUE(kp::Image::dataForKey(other->key()));
  EXPECT_EQ(*kp::Image::dataForKey(other->key()), other->data());
  // Copied, because key() returns a reference into the image that reset() destroys.
  const std::string gone = other->key();
  other.reset();
  EXPECT_FALSE(kp::Image::dataForKey(gone));
  ASSERT_TRUE(kp::Image::dataForKey(key));
  EXPECT_EQ(*kp::Image::dataForKey(key), png);
  EXPECT_FALSE(kp::Image::dataForKey("png:unknown"));
  EXPECT_TRUE(kp::Image::named("icon.text").key().empty());

  std::string damaged = png;
  // Offset 17 is the second byte of the width, so 3 becomes 65539: still a legal size, which
  // leaves the checksum as the only reason to refuse it.
  damaged[17] ^= 1;  // the width, so the header's checksum no longer holds
  // The encoder writes a correct checksum here too, so this input gets as far as the size check.
  const std::string zeroWide = kp::Image::encodePng(0, 2, "");
  for (const std::string& bad :
       {std::string(), std::string("not an image"), png.substr(0, 20), damaged, zeroWide}) {
    EXPECT_FALSE(kp::Image::fromData(bad)) << bad.size();
  }

  EXPECT_EQ(kp::Image::folder().name(), "icon.folder");
  EXPECT_EQ(kp::Image::iconForContentType("public.jpeg").name(), "icon.image");
  EXPECT_EQ(kp::Image::iconForContentType("public.python-script").name(), "icon.source");
  EXPECT_EQ(kp::Image::iconForContentType("public.plain-text").name(), "icon.text");
  EXPECT_EQ(kp::Image::iconForContentType("dyn.public.data.zzq").name(), "icon.document");
}

}  // namespace
