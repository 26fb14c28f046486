#include "platform/foundation/formatters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>

#include "platform/foundation/image.h"

namespace {

namespace kp = kiv::platform;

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

TEST(Formatters, FullDateInTheLocalZone) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(kp::formatFullDate(0), "Thursday, January 1, 1970");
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
}

TEST(Images, PngHeadersAndNamedImages) {
  const std::string png = kp::Image::encodePng(3, 2, std::string(3 * 2 * 4, '\x7f'));
  const auto image = kp::Image::fromData(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3u);
  EXPECT_EQ(image->height(), 2u);
  EXPECT_FALSE(image->isNamed());

  std::string damaged = png;
  damaged[17] ^= 1;  // the width, so the header's checksum no longer holds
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
