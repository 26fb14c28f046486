/*
 * Checks the JSON codec of the link from both ends: values are encoded, decoded and compared, and
 * damaged JSON is fed to the decoders to see it refused. fullCodecItem supplies the populated item
 * that the item, page, change and creation tests start from, so a property added there reaches
 * them together. Item, result and request decoders refuse by throwing CodecError, while parseReply
 * answers an unusable reply with an empty optional. A further test holds the directly written page
 * text to the bytes that dumping the same page's Json gives.
 */
#include "platform/fileprovider/host/linkcodec.h"

#include <gtest/gtest.h>

namespace fp = kiv::platform::fileprovider;
namespace codec = fp::host::link;
using codec::Json;

namespace {

// Builds an item whose values differ from what an absent member would give, so that a property
// lost on the way shows. symlinkTarget and lastUsed stay unset; the page text test sets them on
// its own copy.
codec::LinkItem fullCodecItem() {
  codec::LinkItem item;
  item.identifier = "42";
  item.parent = fp::kRootContainerItemIdentifier;
  item.name = "Résumé.pages";
  item.type = "com.apple.iwork.pages.sffpages";
  item.size = 1234;
  item.created = fp::dateFromSecondsSince1970(1'600'000'000);
  item.modified = fp::dateFromSecondsSince1970(1'700'000'000);
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. 0xff
  // is never valid in UTF-8, so these bytes can only cross in JSON in an encoded form such as
  // base64.
  item.version = fp::ItemVersion{std::string("\x00\xff\x01", 3), "meta"};
  item.itemCapabilities = fp::capability::kAllowsReading | fp::capability::kAllowsDeleting;
  item.flags = fp::fsflag::kUserReadable;
  item.policy = fp::ContentPolicy::DownloadEagerlyAndKeepDownloaded;
  // False on purpose: a missing upload state reads as uploaded, so true would hide a member that
  // was dropped.
  item.uploaded = false;
  item.shared = true;
  item.ownerName = std::vector<std::string>{"Ada", "Lovelace"};
  item.itemDecorations = {"com.kiv.desktop.shared"};
  item.itemUserInfo = {{"isFolder", false}, {"canShare", true}};
  return item;
}

TEST(LinkCodecBase64, RoundTripsAndRefusesWhatIsNotCanonical) {
  // The lengths 0, 1, 2, 3, 8 and 1000 reach each padding case: 3 bytes need none, 8 leave two
  // over and take one '=', 1000 leave one over and take two.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("\0\0\0\0\0\0\0\x80", 8), std::string(1000, '\xfe')}) {
    EXPECT_EQ(codec::base64Decode(codec::base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(codec::base64Encode("foobar"), "Zm9vYmFy");
  // Each text breaks one canonical form or more: a length that is no multiple of four, padding
  // missing, misplaced or alone, or a foreign character. "Zh==" is the subtle one: "f" encodes as
  // "Zg==", and 'h' (33, binary 100001) sets a bit among the four that one byte leaves unused, so
  // accepting it would give "f" two spellings.
  for (const char* bad : {"Zm9", "Zm9v!", "Zg=", "Z===", "Zh==", "Zm9=Zm9v", "Zm 9v", "====", "Zm9v\n"}) {
    EXPECT_FALSE(codec::base64Decode(bad)) << bad;
  }
}

TEST(LinkCodecItem, RoundTripsEveryProperty) {
  const codec::LinkItem item = fullCodecItem();
  const auto back = codec::itemFromJson(codec::toJson(item));
  // Comparing the JSON covers the properties not named below, but a property that toJson omits
  // would be equal on both sides. The direct comparisons that follow guard against that for the
  // ones they name.
  EXPECT_EQ(codec::toJson(*back), codec::toJson(item));
  EXPECT_EQ(back->version, item.version);
  EXPECT_EQ(back->name, "Résumé.pages");
  EXPECT_EQ(back->ownerName, item.ownerName);
  EXPECT_EQ(back->created, item.created);
  EXPECT_FALSE(back->uploaded);

  // A template with only the required members takes the framework's defaults.
  const auto minimal = codec::itemFromJson(Json{{"identifier", "7"}, {"parent", "2"}, {"filename", "a"}});
  EXPECT_TRUE(minimal->isUploaded());
  // An absent size or version must stay absent: a size of 0 would claim an empty file.
  EXPECT_FALSE(minimal->documentSize());
  EXPECT_FALSE(minimal->itemVersion());
}

TEST(LinkCodecItem, RefusesWhatAPeerMustNotSend) {
  // The undamaged item must itself be acceptable, as the round trip above shows; otherwise the
  // refusals below would prove nothing about the damage.
  const Json good = codec::toJson(fullCodecItem());
  // Each case changes one thing, so its refusal has one cause. The oversized version is valid
  // base64 of 5000 bytes, leaving only its size to object to, and "\xc3\x28" opens a two-byte
  // UTF-8 sequence that 0x28 does not continue.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"not an object", [](Json& j) { j = Json::array(); }},
      {"no identifier", [](Json& j) { j.erase("identifier"); }},
      {"empty identifier", [](Json& j) { j["identifier"] = ""; }},
      {"identifier too long",
       [](Json& j) { j["identifier"] = std::string(codec::kMaxIdentifierBytes + 1, '1'); }},
      {"identifier not UTF-8", [](Json& j) { j["identifier"] = std::string("\xc3\x28"); }},
      {"identifier with NUL", [](Json& j) { j["identifier"] = std::string("a\0b", 3); }},
      {"parent a number", [](Json& j) { j["parent"] = 2; }},
      {"name with a slash", [](Json& j) { j["filename"] = "a/b"; }},
      {"name dot-dot", [](Json& j) { j["filename"] = ".."; }},
      {"name dot", [](Json& j) { j["filename"] = "."; }},
      {"name empty", [](Json& j) { j["filename"] = ""; }},
      {"name with NUL", [](Json& j) { j["filename"] = std::string("a\0", 2); }},
      {"name too long", [](Json& j) { j["filename"] = std::string(256, 'n'); }},
      {"negative size", [](Json& j) { j["documentSize"] = -1; }},
      {"fractional size", [](Json& j) { j["documentSize"] = 1.5; }},
      {"date a string", [](Json& j) { j["created"] = "yesterday"; }},
      {"date out of range", [](Json& j) { j["modified"] = 1e300; }},
      {"version not base64", [](Json& j) { j["version"]["content"] = "***"; }},
      {"version without metadata", [](Json& j) { j["version"].erase("metadata"); }},
      {"version too large",
       [](Json& j) { j["version"]["content"] = codec::base64Encode(std::string(5000, 'v')); }},
      {"unknown content policy", [](Json& j) { j["contentPolicy"] = 9; }},
      {"negative capabilities", [](Json& j) { j["capabilities"] = -3; }},
      {"upload state a number", [](Json& j) { j["isUploaded"] = 1; }},
      {"decoration a number", [](Json& j) { j["decorations"] = Json::array({1}); }},
      {"user info not bool", [](Json& j) { j["userInfo"]["canShare"] = "yes"; }},
  };
  for (const auto& [name, damage] : cases) {
    // A fresh copy for each case, or the damage of earlier ones would add up and mask a check that
    // is missing.
    Json json = good;
    damage(json);
    // The type matters: an exception of the JSON library escaping from a decoder fails here too.
    EXPECT_THROW(codec::itemFromJson(json), codec::CodecError) << name;
  }
}

TEST(LinkCodecResults, RoundTripPagesChangesAndItemResults) {
  const auto item = std::make_shared<codec::LinkItem>(fullCodecItem());

  // The page token is opaque bytes, mostly NUL, hence the explicit length. Listing one item twice
  // shows that entries are not merged.
  const codec::PageResult page{{item, item}, std::string("\x02\0\0\0\0\0\0\0", 8)};
  const auto pageBack = codec::pageResultFromJson(codec::toJson(page));
  ASSERT_EQ(pageBack.items.size(), 2u);
  EXPECT_EQ(pageBack.nextPage, page.nextPage);
  // No next page must come back as none, not as an empty token: enumeration ends on the
  // difference.
  EXPECT_FALSE(codec::pageResultFromJson(codec::toJson(codec::PageResult{{}, std::nullopt})).nextPage);

  const codec::ChangesResult changes{{item}, {"9", "10"}, std::string("\x05\0\0\0\0\0\0\0", 8), true};
  const auto changesBack = codec::changesResultFromJson(codec::toJson(changes));
  EXPECT_EQ(changesBack.deleted, changes.deleted);
  EXPECT_EQ(changesBack.anchor, changes.anchor);
  EXPECT_TRUE(changesBack.moreComing);
  EXPECT_EQ(changesBack.updated.at(0)->itemIdentifier(), "42");

  const codec::ItemResult created{item, fp::field::kContents, true};
  const auto createdBack = codec::itemResultFromJson(codec::toJson(created));
  EXPECT_EQ(createdBack.stillPending, fp::field::kContents);
  EXPECT_TRUE(createdBack.shouldFetchContent);
  // A result without an item is valid and must decode to a null item rather than be refused.
  EXPECT_FALSE(codec::itemResultFromJson(codec::toJson(codec::ItemResult{})).item);

  Json badDeleted = codec::toJson(changes);
  // The array has the right form, but an identifier in it is empty: deleted identifiers are
  // checked one by one.
  badDeleted["deleted"] = Json::array({""});
  EXPECT_THROW(codec::changesResultFromJson(badDeleted), codec::CodecError);
  Json badAnchor = codec::toJson(changes);
  badAnchor["anchor"] = "not base64!";
  EXPECT_THROW(codec::changesResultFromJson(badAnchor), codec::CodecError);
}

TEST(LinkCodecResults, PageTextIsTheDumpOfItsJson) {
  const auto full = std::make_shared<codec::LinkItem>(fullCodecItem());
  const auto minimal = std::make_shared<codec::LinkItem>();
  minimal->identifier = "7";
  minimal->parent = "2";
  minimal->name = "a";
  // Every character JSON escapes, a character of DEL, text that is not UTF-8 (replaced), and an
  // escape before other than ASCII.
  const auto escaped = std::make_shared<codec::LinkItem>(fullCodecItem());
  // The length of 16 counts the embedded NUL and the 'z' after it, so text that stopped at the NUL
  // would differ from the dump.
  escaped->name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0z", 16);
  escaped->type = "\xc3\x28 not UTF-8";
  escaped->symlinkTarget = "..\t/\xe2\x82\xac";
  escaped->lastUsed = fp::dateFromSecondsSince1970(0);
  escaped->modified = kiv::platform::Date{0.25};
  // Zero, like the time 0 above and the empty owner name below, is a value that is set and must
  // not be written as if it were absent.
  escaped->size = 0;
  // The keys stand in byte order: empty, tab (0x09), 'Z' (0x5a), 'a' (0x61). An order that ignored
  // case would put 'a' before 'Z'.
  escaped->itemUserInfo = {{"", true}, {"\t", false}, {"Z", true}, {"a", false}};
  escaped->itemDecorations.clear();
  escaped->ownerName = std::vector<std::string>{};
  // Covers a null entry among the items, a page without a token, and an empty page whose token is
  // present but empty.
  const std::vector<codec::PageResult> pages = {
      {{full, minimal, nullptr, escaped}, std::string("\x02\0\0\0\0\0\0\xff", 8)},
      {{minimal}, std::nullopt},
      {{}, std::string()},
  };
  for (const auto& page : pages) {
    // Compact, with characters beyond ASCII left as they are. The replace handler is needed
    // because dump throws by default on text that is not UTF-8.
    const std::string dumped = codec::toJson(page).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(codec::toJsonText(page), dumped);
    // Text already in the buffer must survive, since the function appends. The id needs more than
    // 32 bits, so a narrowed one would show.
    std::string message = "before";
    codec::appendResultMessageText(message, 12345678901234ull, page);
    EXPECT_EQ(message, "before" + codec::resultMessage(12345678901234ull, codec::toJson(page))
                                      .dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(LinkCodecMessages, RequestsAndRepliesAreCheckedWhereTheyEnter) {
  std::optional<std::uint64_t> id;
  const fp::Request who{"/usr/bin/cat", false};
  const auto parsed = codec::parseRequest(codec::request(7, "item", Json{{"identifier", "3"}}, who), id);
  EXPECT_EQ(parsed.id, 7u);
  EXPECT_EQ(parsed.op, "item");
  EXPECT_EQ(parsed.who.requestingExecutable, "/usr/bin/cat");
  // A request that names nobody counts as the system's own.
  EXPECT_TRUE(codec::parseRequest(codec::request(8, "invalidate", Json::object()), id).who.isSystemRequest);
  const auto inArgs = codec::parseRequest(
      codec::request(10, "item",
                     Json{{"identifier", "3"}, {"request", {{"executable", "ls"}, {"system", false}}}}),
      id);
  EXPECT_EQ(inArgs.who.requestingExecutable, "ls");
  // The requester is taken out of the arguments, so an operation sees only its own.
  EXPECT_FALSE(inArgs.args.contains("request"));
  EXPECT_THROW(codec::parseRequest(codec::request(11, "item", Json{{"request", {{"executable", 1}}}}), id),
               codec::CodecError);

  // An unknown operation is refused but keeps its id, so that the refusal can be answered.
  EXPECT_THROW(codec::parseRequest(codec::request(9, "format", Json::object()), id), codec::CodecError);
  EXPECT_EQ(id, 9u);
  // In turn: not an object, no id, a negative id, and arguments that are no object.
  for (const Json& bad : {Json::array(), Json{{"op", "item"}}, Json{{"id", -1}, {"op", "item"}},
                          Json{{"id", 1}, {"op", "item"}, {"args", 3}}}) {
    EXPECT_THROW(codec::parseRequest(bad, id), codec::CodecError) << bad.dump();
  }

  const auto ready = codec::parseReply(codec::readyMessage());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
  const auto result = codec::parseReply(codec::resultMessage(4, Json{{"enumerator", 1}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, 4u);
  EXPECT_EQ(result->result["enumerator"], 1);
  const fp::Error error{fp::kFileProviderErrorDomain, -1005, "gone"};
  const auto failed = codec::parseReply(codec::errorMessage(5, error));
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(*failed->error, error);
  // In turn: not an object, neither result nor error, a ready that is false, an id given as text,
  // and errors whose domain or code has the wrong type.
  for (const Json& bad :
       {Json("x"), Json{{"id", 1}}, Json{{"ready", false}}, Json{{"id", "1"}, {"result", 1}},
        Json{{"id", 1}, {"error", {{"domain", 3}, {"code", 1}}}},
        Json{{"id", 1}, {"error", {{"domain", "d"}, {"code", "x"}}}}}) {
    EXPECT_FALSE(codec::parseReply(bad)) << bad.dump();
  }
}

}  // namespace
