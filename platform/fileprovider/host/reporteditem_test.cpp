/*
 * Checks how reported items are read: the text shown for a marker, a single item taken from JSON,
 * and a whole page read in two ways. The page test starts from complete items made by fullItem,
 * alters them through a table of edits, and uses expectSamePage to hold the reading of raw message
 * text to the reading of the parsed JSON. Its last part gives the text reader messages of other
 * shapes, for which it has to return nothing.
 */
#include "platform/fileprovider/host/reporteditem.h"

#include <gtest/gtest.h>

#include "platform/fileprovider/host/linkcodec.h"

namespace {

namespace fph = kiv::platform::fileprovider::host;

TEST(ReportedItemTest, MarkersShowAsTheirIntegerElseAsHex) {
  // The length 8 is given because the literal holds zero bytes and would otherwise end after the
  // first byte. Eight bytes count as a signed integer, lowest byte first: c8 and seven zeros make
  // 200, eight ff bytes make -1.
  EXPECT_EQ(fph::describeMarker(std::string("\xc8\0\0\0\0\0\0\0", 8)), "200");
  EXPECT_EQ(fph::describeMarker(std::string(8, '\xff')), "-1");
  // Two bytes are no such integer, so they appear as hex in the order they stand: a is 61, b is
  // 62.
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

  // Each entry departs from the good item in one way: not an object, no identifier, no parent, its
  // own parent, a filename that is no string, and a version whose content does not decode.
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
    // Emptied on every round, so that a reason left over from the entry before cannot pass for
    // this one's.
    why.clear();
    EXPECT_FALSE(fph::reportedItem(json, why)) << json.dump();
    EXPECT_FALSE(why.empty());
  }
}

using Json = kiv::platform::fileprovider::wire::Json;

// The id also goes into the filename, which keeps items made with different ids apart. In the bits
// of item.h, capabilities 47 is 1+2+4+8+32, all but trashing, and flags 22 is 2+4+16. The quarter
// second in modified is exact in a double, so comparing dates for equality is sound.
Json fullItem(const std::string& id) {
  Json item{{"identifier", id},
            {"parent", "3"},
            {"filename", "file " + id + ".txt"},
            {"contentType", "public.plain-text"},
            {"documentSize", 12},
            {"created", 1797676262.0},
            {"modified", 1797676262.25},
            {"capabilities", 47},
            {"flags", 22},
            {"contentPolicy", 0},
            {"isUploaded", true},
            {"isShared", false},
            {"isSharedByCurrentUser", false},
            {"decorations", Json::array({"com.kiv.desktop.Pending"})},
            {"ownerName", Json::array({"Ada", "L\u00f6velace"})},
            {"version", {{"content", "MA=="}, {"metadata", "FgAW"}}},
            {"userInfo", {{"Lock", true}, {"ManualRefreshFile", false}, {"Share", false}}}};
  return item;
}

void expectSamePage(const fph::ReportedPage& read, const fph::ReportedPage& parsed, const std::string& text) {
  EXPECT_EQ(read.refusals, parsed.refusals) << text;
  EXPECT_EQ(read.next, parsed.next) << text;
  EXPECT_EQ(read.malformedNext, parsed.malformedNext) << text;
  // Must hold before the loop, which indexes parsed.items by the positions of read.items. A failed
  // ASSERT leaves only this helper, and the calling test goes on with its next page.
  ASSERT_EQ(read.items.size(), parsed.items.size()) << text;
  for (std::size_t i = 0; i < read.items.size(); ++i) {
    const auto& a = read.items[i];
    const auto& b = parsed.items[i];
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_EQ(a.parent, b.parent);
    EXPECT_EQ(a.filename, b.filename);
    EXPECT_EQ(a.folder, b.folder);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.policy, b.policy);
    EXPECT_EQ(a.reported, b.reported);
  }
}

// The reader of a page's text takes in what reading the page's JSON takes in, refuses what it
// refuses with the same words, and leaves every text of another form to that reading.
TEST(ReportedItemTest, APageReadFromItsTextIsThePageReadFromItsJson) {
  // Each entry pairs a name for the case with an edit made in place on a fresh full item. What an
  // edit leaves alone stays valid, so the outcome follows from the edit.
  std::vector<std::pair<const char*, std::function<void(Json&)>>> damages = {
      {"as it is", [](Json&) {}},
      {"a folder without optional members",
       [](Json& j) {
         // The right side is built from the old j before the assignment replaces it, which lets
         // the folder keep its own identifier.
         j = Json{{"identifier", j["identifier"]},
                  {"parent", "3"},
                  {"filename", "d"},
                  {"contentType", "public.folder"}};
       }},
      {"not an object",
       [](Json& j) {
         j = Json::array({1, {{"a", 2}}});
       }},
      {"a number", [](Json& j) { j = 5; }},
      {"the root", [](Json& j) { j["identifier"] = "NSFileProviderRootContainerItemIdentifier"; }},
      {"its own parent", [](Json& j) { j["parent"] = j["identifier"]; }},
      {"no identifier", [](Json& j) { j.erase("identifier"); }},
      {"name with a slash", [](Json& j) { j["filename"] = "a/b"; }},
      {"name a number", [](Json& j) { j["filename"] = 7; }},
      {"negative size", [](Json& j) { j["documentSize"] = -1; }},
      {"date a string", [](Json& j) { j["created"] = "yesterday"; }},
      {"version not base64", [](Json& j) { j["version"]["content"] = "***"; }},
      {"version an array", [](Json& j) { j["version"] = Json::array({"MA=="}); }},
      {"version without metadata", [](Json& j) { j["version"].erase("metadata"); }},
      {"null members",
       [](Json& j) {
         j["version"] = nullptr;
         j["userInfo"] = nullptr;
         j["decorations"] = nullptr;
       }},
      {"upload state null", [](Json& j) { j["isUploaded"] = nullptr; }},
      {"decoration a number", [](Json& j) { j["decorations"] = Json::array({1}); }},
      {"user info not bool", [](Json& j) { j["userInfo"]["Share"] = "yes"; }},
      {"user info nested", [](Json& j) { j["userInfo"]["Lock"] = Json::array({true}); }},
      {"user info an array", [](Json& j) { j["userInfo"] = Json::array(); }},
      {"user info a number", [](Json& j) { j["userInfo"] = 3; }},
      {"user info and name bad",
       [](Json& j) {
         // Two faults in one item: both readings have to settle on the same words, whichever fault
         // they meet first.
         j["userInfo"]["Share"] = 1;
         j["filename"] = "..";
       }},
      {"user info too large",
       [](Json& j) {
         // Adds 300 keys to the three already there, with k5 the only value that is not a boolean.
         // Size and value type are then both grounds for refusal, and the two readings must still
         // agree.
         for (int i = 0; i < 300; ++i) {
           j["userInfo"]["k" + std::to_string(i)] = i == 5 ? Json(1) : Json(true);
         }
       }},
      {"user info key not text", [](Json& j) { j["userInfo"][std::string("a\0b", 3)] = true; }},
      {"unknown members",
       [](Json& j) {
         // Unknown members have to be passed over whole, including an array that holds an object.
         // The capital in Alpha sorts it before the known names, while zeta sorts after them.
         j["zeta"] = {{"b", {1, 2, {{"c", nullptr}}}}, {"a", "x"}};
         j["Alpha"] = 1.5;
       }},
      {"escapes and other scripts",
       [](Json& j) {
         // Dumping escapes the quote, backslash, tab and control byte but writes the two- and
         // three-byte UTF-8 characters as they are, so the text reader has to undo escapes and
         // also carry raw bytes through.
         j["filename"] = "q\"\\\t\x01\u00e9\xe2\x82\xac";
         j["symlinkTarget"] = "/x";
       }},
  };
  std::vector<Json> items;
  for (std::size_t i = 0; i < damages.size(); ++i) {
    // Identifiers run from 100 upwards in table order, so a message that names item 107 points to
    // the eighth entry.
    Json item = fullItem(std::to_string(100 + i));
    damages[i].second(item);
    items.push_back(item);
  }
  // The first page carries the whole table and is used again by index below, as is the second. The
  // others vary the page itself: items missing or not an array, nextPage null, missing,
  // undecodable or not a string, and an unknown member beside items.
  const std::vector<Json> results = {
      Json{{"items", items}, {"nextPage", "AgAAAAAAAAA="}},
      Json{{"items", Json::array({fullItem("1")})}, {"nextPage", nullptr}},
      Json{{"items", Json::array()}},
      Json{{"nextPage", "AQ=="}},
      Json{{"items", {{"a", 1}}}, {"nextPage", nullptr}},
      Json{{"items", 4}},
      Json{{"items", Json::array({fullItem("1")})}, {"nextPage", "not base64"}},
      Json{{"items", Json::array({fullItem("1")})}, {"nextPage", 8}},
      Json{{"items", Json::array({fullItem("1")})}, {"nextPage", {{"a", 1}}}},
      Json{{"extra", {{"b", Json::array()}}}, {"items", Json::array({fullItem("2")})}},
  };
  for (const auto& result : results) {
    const std::string text = Json{{"id", 77}, {"result", result}}.dump();
    ASSERT_EQ(fph::pageMessageId(text), 77u) << text;
    const auto read = fph::readPageMessage(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->id, 77u);
    // The reading of the JSON value serves as the reference here; the text reading is right when
    // it matches it.
    expectSamePage(read->page, fph::reportedPage(result), text);
  }
  // The first page holds every case: each item is taken in or refused as its case says.
  const auto first = fph::readPageMessage(Json{{"id", 77}, {"result", results[0]}}.dump());
  // The 26 cases split into 5 items, 20 refusals and the root, which is in neither list. A new
  // case that is refused needs no change here, but one that is taken in raises both the 5 and the
  // 6.
  EXPECT_EQ(first->page.items.size(), 5u);
  EXPECT_EQ(first->page.refusals.size(), damages.size() - 6);  // and the root left out

  // Text of another form is left to the reading of its JSON.
  const std::string good = Json{{"id", 3}, {"result", results[1]}}.dump();
  // Valid JSON with forty arrays nested in an unknown member. Shallow unknown members are accepted
  // above, so it is the depth that turns this text away.
  std::string deep = "{\"id\":1,\"result\":{\"items\":[{\"identifier\":\"1\",\"x\":";
  for (int i = 0; i < 40; ++i) {
    deep += "[";
  }
  deep += std::string(40, ']') + "}]}}";
  // Several of these are valid JSON yet differ from what dump() writes: a space after a colon,
  // members out of alphabetical order, or a repeated name. Others have no result object, an id
  // that is not a plain unsigned number, or text that is cut short or runs on.
  for (const std::string& other : {
           std::string("{\"id\": 3,\"result\":{}}"),
           std::string("{\"result\":{},\"id\":3}"),
           std::string("{\"id\":3,\"result\":{},\"id\":4}"),
           std::string("{\"id\":3,\"result\":{\"nextPage\":null,\"items\":[]}}"),
           std::string("{\"id\":3,\"result\":{\"items\":[{\"parent\":\"3\",\"identifier\":\"1\"}]}}"),
           std::string("{\"id\":3,\"result\":{\"items\":[{\"b\":1,\"b\":2}]}}"),
           std::string("{\"id\":3,\"result\":5}"),
           std::string("{\"id\":3}"),
           std::string("{\"id\":03,\"result\":{}}"),
           std::string("{\"id\":-3,\"result\":{}}"),
           std::string("{\"id\":3,\"error\":{\"domain\":\"d\",\"code\":1}}"),
           good.substr(0, good.size() - 1),
           good + "{}",
           deep,
       }) {
    EXPECT_FALSE(fph::readPageMessage(other)) << other;
  }
}

}  // namespace
