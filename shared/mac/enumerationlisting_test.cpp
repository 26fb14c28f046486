/*
 * Checks the listing's JSON in both directions: the exact text written, the round trip back to
 * equal records, and the refusals with the place they report. The expected text is compared
 * character for character, so a change to indentation or key order fails here.
 */
#include "shared/mac/enumerationlisting.h"

#include <gtest/gtest.h>

namespace kiv::marmo {
namespace {

TEST(EnumerationListing, WritesEveryMemberInOrderPrettyPrinted) {
  // The total says 3 while the pages hold two items, so the round trip below also shows that
  // totals are carried and not recomputed. The second page covers an empty item list.
  const EnumeratedItems listing{3, 2, {{0, {{17, "a.txt"}, {18, "b"}}, 2}, {1, {}, 0}}};
  EXPECT_EQ(encode(listing), R"({
  "totalItems": 3,
  "totalPages": 2,
  "pages": [
    {
      "page": 0,
      "items": [
        {
          "inodeId": 17,
          "itemName": "a.txt"
        },
        {
          "inodeId": 18,
          "itemName": "b"
        }
      ],
      "itemCount": 2
    },
    {
      "page": 1,
      "items": [],
      "itemCount": 0
    }
  ]
})");
  EXPECT_EQ(decode(encode(listing)), listing);
  EXPECT_EQ(encode(EnumeratedItems{}), "{\n  \"totalItems\": 0,\n  \"totalPages\": 0,\n  \"pages\": []\n}");
  // Inode ids use all 64 bits.
  const EnumeratedItems big{1, 1, {{-1, {{UINT64_MAX, "x"}}, 1}}};
  // Pairs the largest unsigned inode id with page marker -1, so a reader that treated both fields
  // with the same signedness would fail.
  EXPECT_EQ(decode(encode(big)), big);
}

TEST(EnumerationListing, ReadingNeedsEveryKeyOfItsKind) {
  const std::string item = R"("inodeId": 5, "itemName": "a")";
  auto document = [](const std::string& oneItem) {
    // The "extra" key makes each document built here also prove that unknown keys are ignored.
    return R"({"totalItems": 1, "totalPages": 1, "extra": true, "pages": [{"page": 0, "itemCount": 1, "items": [{)" +
           oneItem + "}]}]}";
  };
  ASSERT_TRUE(decode(document(item)));
  EXPECT_EQ(decode(document(item))->pages.at(0).items.at(0), (Item{5, "a"}));
  const struct {
    const char* name;
    std::string text;
    const char* says;  // part of the reason given
  } refused[] = {
      {"an item without itemName", document(R"("inodeId": 5)"), "pages[0].items[0].itemName"},
      {"a negative inode id", document(R"("inodeId": -5, "itemName": "a")"), "pages[0].items[0].inodeId"},
      {"a name that is no text", document(R"("inodeId": 5, "itemName": 7)"), "itemName\" is not a text"},
      {"no pages", R"({"totalItems": 0, "totalPages": 0})", "\"pages\""},
      {"a page marker beyond the signed range",
       R"({"totalItems": 0, "totalPages": 1, "pages": [{"page": 9223372036854775808, "items": [], "itemCount": 0}]})",
       "pages[0].page"},
      {"not JSON", "{", "not valid JSON"},
      {"an array", "[]", "not an object"},
  };
  // Each case differs from a readable document in one respect, and matching part of the reason
  // ties the refusal to that fault and not to some other.
  for (const auto& c : refused) {
    std::string error;
    EXPECT_FALSE(decode(c.text, &error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace kiv::marmo
