#include "platform/fileprovider/host/reporteditem.h"

#include <gtest/gtest.h>

namespace {

namespace fph = kiv::platform::fileprovider::host;

TEST(ReportedItemTest, MarkersShowAsTheirIntegerElseAsHex) {
  EXPECT_EQ(fph::describeMarker(std::string("\xc8\0\0\0\0\0\0\0", 8)), "200");
  EXPECT_EQ(fph::describeMarker(std::string(8, '\xff')), "-1");
  EXPECT_EQ(fph::describeMarker("ab"), "0x6162");
}

TEST(ReportedItemTest, ItemsWithoutWhatPlacesThemAreRefused) {
  using Json = kiv::platform::fileprovider::wire::Json;
  const Json good{{"identifier", "7"}, {"parent", "2"}, {"filename", "a"}, {"contentType", "public.folder"}};
  std::string why;
  const auto item = fph::reportedItem(good, why);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->folder);
  EXPECT_EQ(item->version, std::nullopt);

  const Json bad[] = {
      Json::array(),
      Json{{"parent", "2"}, {"filename", "a"}},
      Json{{"identifier", "7"}, {"filename", "a"}},
      Json{{"identifier", "7"}, {"parent", "7"}, {"filename", "a"}},
      Json{{"identifier", "7"}, {"parent", "2"}, {"filename", 5}},
      Json{{"identifier", "7"},
           {"parent", "2"},
           {"filename", "a"},
           {"version", {{"content", "!"}, {"metadata", ""}}}},
  };
  for (const auto& json : bad) {
    why.clear();
    EXPECT_FALSE(fph::reportedItem(json, why)) << json.dump();
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
