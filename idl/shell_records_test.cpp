// Wire form and equality of the shell and item records: only set fields travel, anything else
// that arrives is skipped, and no field is demanded on reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <string>
#include <vector>

#include "fpenodemetadata_types.h"
#include "idl/wiretest.h"
#include "item_types.h"
#include "shell_types.h"

namespace kiv {
namespace {

using namespace kiv::idltest;
using ::testing::ElementsAre;

// Builds an identifier with its three fields set. The __set_ calls matter: they store the value
// and also raise the presence flag, which decides whether an optional field is written.
ItemIdentifier identifier(const std::string& id, int32_t type) {
  ItemIdentifier i;
  i.__set_id(id);
  i.__set_itemType(type);
  i.__set_fileSystem(1);
  return i;
}

// Fills the record with fixed values, so that two calls give equal objects; the round trip relies
// on that. Zero and "no" are deliberate values here: hiddenState is set to 0 and still counts as
// present.
ItemInfo itemInfo() {
  ItemInfo info;
  info.__set_id(identifier("k7", 0));
  info.__set_name("a.txt");
  info.__set_parentId("k3");
  info.__set_parentName("docs");
  info.__set_createdAt(1700000000);
  info.__set_modifiedAt(1700000500);
  info.__set_size(12);
  info.__set_path({"docs"});
  info.__set_pathIds({identifier("k3", 1)});
  info.__set_ownerName("o");
  info.__set_creatorName("Anonymous User");
  info.__set_modifierName("m");
  info.__set_hiddenState(0);
  info.__set_isMFO(true);
  info.__set_accessibleViaSharedLink("no");
  return info;
}

// Nests records several levels deep, from the result list through ResolvedSearchResult and
// ItemInfo to ItemIdentifier, so one round trip covers them all.
ResolvedSearchResults searchResults() {
  ResolvedSearchResult r;
  r.__set_itemInfo(itemInfo());
  r.__set_inodeId(40);
  r.__set_parentInodeId(30);
  r.__set_ancestorInodeIds({2, 30});
  ResolvedSearchResults results;
  results.__set_code(0);
  results.__set_results({r});
  results.__set_hasMore(true);
  return results;
}

// Every record filled in, and each empty: what one record does, all of them do.
struct RecordCase {
  // Type erasure happens in this struct: the three functions hide the record type, so that
  // different records can share one vector and one loop.
  const char* name;
  std::function<std::string()> everyField;  // serialized with every field set
  std::function<bool()> roundTrips;         // read back equal to what was written
  std::function<std::string()> empty;       // serialized with no field set
};

// The record type has to be named at the call, because it cannot be deduced from a lambda passed
// as a std::function. make runs anew for each use and twice in the round trip, so it must return
// equal records every time. The closures hold their own copy of it and stay valid after this
// function returns.
template <class Record>
RecordCase recordCase(const char* name, std::function<Record()> make) {
  return {name, [make] { return serialize(make()); },
          [make] { return deserialize<Record>(serialize(make())) == make(); },
          [] { return serialize(Record()); }};
}

// A new record type needs just one entry here. Its maker should set every field, since a field
// left out is not written and so goes untested.
std::vector<RecordCase> recordCases() {
  return {
      recordCase<ItemIdentifier>("ItemIdentifier", [] { return identifier("k", 1); }),
      recordCase<ItemInfo>("ItemInfo", itemInfo),
      recordCase<ResolvedSearchResults>("ResolvedSearchResults", searchResults),
      recordCase<ThumbnailResponse>("ThumbnailResponse",
                                    [] {
                                      ThumbnailResponse t;
                                      // The explicit length keeps the trailing zero byte. Without
                                      // it the string would end at four bytes, and a binary field
                                      // that loses zeros would go unnoticed.
                                      t.__set_thumbnail(std::string("\x89PNG\0", 5));
                                      t.__set_status(6);
                                      return t;
                                    }),
      recordCase<ContextMenu>("ContextMenu",
                              [] {
                                ContextMenuItem item;
                                item.__set_enabled(true);
                                // False is set on purpose: it has to travel as a present field,
                                // not vanish as a default.
                                item.__set_checked(false);
                                item.__set_displayName("Share");
                                item.__set_actionId("share");
                                item.__set_icon(3);
                                item.__set_children({1, 2});
                                ContextMenu menu;
                                menu.__set_allItems({item});
                                menu.__set_rootItems({0});
                                return menu;
                              }),
      recordCase<CollabResponse>("CollabResponse",
                                 [] {
                                   CollabResponse c;
                                   c.__set_returnCode(2);
                                   c.__set_errorCode(9);
                                   // The second entry has an empty value, which must come back as
                                   // a key with an empty string and not be dropped.
                                   c.__set_data({{"a", "1"}, {"b", ""}});
                                   return c;
                                 }),
      recordCase<GetItemInfoException>("GetItemInfoException",
                                       [] {
                                         // A Thrift exception is serialized and compared like any
                                         // other struct, so it fits the same case.
                                         GetItemInfoException e;
                                         e.__set_errorCode(5);
                                         e.__set_message("gone");
                                         return e;
                                       }),
      recordCase<AjaxMapFileResponse>("AjaxMapFileResponse",
                                      [] {
                                        AjaxMapFileResponse a;
                                        a.__set_statusCode(0);
                                        a.__set_syncClientId("c");
                                        a.__set_sessionId("s");
                                        a.__set_wopiUrl("https://w");
                                        // The length of 2 is needed because the first byte is
                                        // zero; a plain literal would give an empty string.
                                        a.__set_checksum(std::string("\0\1", 2));
                                        a.__set_checksumAlgorithm("sha256");
                                        a.__set_wopiUserId("u");
                                        a.__set_wopiServiceId("v");
                                        return a;
                                      }),
      recordCase<CollabFileInfo>("CollabFileInfo",
                                 [] {
                                   FileInfo f;
                                   f.__set_type(0);
                                   f.__set_inodeId(40);
                                   CollabFileInfo c;
                                   c.__set_path("/x");
                                   c.__set_fileInfo(f);
                                   return c;
                                 }),
      recordCase<ActiveTransfer>("ActiveTransfer",
                                 [] {
                                   ActiveTransfer t;
                                   t.__set_name("a");
                                   t.__set_size(10);
                                   t.__set_bytesCompleted(4);
                                   t.__set_inodeId(40);
                                   return t;
                                 }),
      recordCase<changeEnumeration>("changeEnumeration",
                                    [] {
                                      TarnelToFpeNodeMetadata item;
                                      // Plain assignment stores the value but raises no presence
                                      // flag, unlike the __set_ calls used on the outer record.
                                      item.tarnelNodeMetadata.inodeId = 40;
                                      item.tarnelNodeMetadata.name = "a";
                                      changeEnumeration c;
                                      c.__set_items({item});
                                      c.__set_deletedItems({41});
                                      c.__set_currSyncAnchor(9);
                                      c.__set_finished(true);
                                      return c;
                                    }),
  };
}

TEST(ShellRecordWire, EveryFieldRoundTripsAndAnEmptyRecordIsTheStopByteAlone) {
  for (const RecordCase& c : recordCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.roundTrips());
    // A filled record must be longer than the lone stop byte, which guards against a maker that
    // sets nothing and still round-trips.
    EXPECT_GT(c.everyField().size(), 1u);
    // An empty result also shows that no field is written unconditionally, since such a field
    // would add bytes before the stop.
    EXPECT_EQ(c.empty(), std::string(1, '\0'));
  }
}

// Presence alone decides what is written, shown once with an empty nested struct and once with a
// number that was never assigned.
TEST(ShellRecordWire, OnlySetFieldsAreWritten) {
  CollabFileInfo onlyFile;
  // The nested record has no fields of its own, yet setting it makes the outer field present.
  onlyFile.__set_fileInfo(FileInfo());
  const auto fields = fieldsOf(serialize(onlyFile));
  // This has to be an ASSERT, because the next lines index the first element. The unset path must
  // not appear.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].id, 2);
  EXPECT_EQ(fields[0].type, apache::thrift::protocol::T_STRUCT);

  // A number marked set through its flag alone travels with the value it holds.
  FileInfo flagged;
  flagged.__isset.inodeId = true;
  // The expected number is 0 because Thrift's default constructor zeroes inodeId.
  EXPECT_EQ(serialize(flagged), std::string(Bytes().field(kI64, 2).i64(0).stop()));
}

TEST(ShellRecordWire, ReadingTakesWhatArrivesAndSkipsTheRest) {
  // A field of the wrong wire type is skipped and stays unset.
  const auto thumbnail = deserialize<ThumbnailResponse>(Bytes().field(kString, 2).str("6").stop());
  // Field 2 carries text where a number is expected. The reader compares the type before storing
  // anything, so the flag stays down.
  EXPECT_FALSE(thumbnail.__isset.status);

  // An unknown field between known ones costs nothing.
  const auto file = deserialize<FileInfo>(
      Bytes().field(kI32, 1).i32(1).field(kString, 9).str("new").field(kI64, 2).i64(40).stop());
  EXPECT_TRUE(file.__isset.type && file.__isset.inodeId);
  // Reading 40 correctly shows that the unknown string was consumed to its exact end; a skip that
  // stopped short would misread the next field header.
  EXPECT_EQ(file.inodeId, 40);

  // A record without the fields a complete one has reads without complaint.
  const auto result = deserialize<ResolvedSearchResult>(Bytes().field(kI64, 2).i64(40).stop());
  EXPECT_TRUE(result.__isset.inodeId);
  EXPECT_FALSE(result.__isset.ancestorInodeIds || result.__isset.itemInfo);

  // A map that repeats a key keeps the value read last.
  Bytes data;
  // The map header holds the key type, the value type and a count of 2. Both pairs are read,
  // though the resulting map has a single entry.
  data.field(kMap, 3).u8(kString).u8(kString).i32(2).str("k").str("first").str("k").str("last").stop();
  EXPECT_EQ(deserialize<CollabResponse>(data).data.at("k"), "last");

  // A list is read with the element type of its field, whatever its header announces.
  Bytes ancestors;
  // The header announces 32-bit elements but the payload holds two 64-bit ones, 16 bytes in all.
  // Following the header would consume 8 of them and lose the position of the stop byte.
  ancestors.field(kList, 4).list(kI32, 2).i64(2).i64(30).stop();
  EXPECT_THAT(deserialize<ResolvedSearchResult>(ancestors).ancestorInodeIds, ElementsAre(2, 30));
}

TEST(ShellRecordValues, EqualityCountsPresence) {
  FileInfo a;
  a.__set_type(0);
  a.__set_inodeId(40);
  FileInfo b = a;
  EXPECT_EQ(a, b);
  // Only the flag is cleared; b still holds 40. The inequality therefore comes from presence and
  // not from the value.
  b.__isset.inodeId = false;
  EXPECT_NE(a, b);

  ItemIdentifier withFileSystem = identifier("k", 1);
  ItemIdentifier without = withFileSystem;
  without.__isset.fileSystem = false;
  EXPECT_NE(withFileSystem, without);
}

// Writes the record with the compact protocol into a growing memory buffer and returns a copy of
// the bytes, so nothing refers to the buffer afterwards.
std::string compact(const MetadataVersionInfo& info) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TCompactProtocol protocol(buffer);
  info.write(&protocol);
  return buffer->getBufferAsString();
}

MetadataVersionInfo fromCompact(const std::string& bytes) {
  // By default this buffer only observes the memory it is given, neither copying nor freeing it.
  // The constructor takes a non-const pointer, hence the cast, and bytes has to stay alive until
  // read returns.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()));
  apache::thrift::protocol::TCompactProtocol protocol(buffer);
  MetadataVersionInfo info;
  info.read(&protocol);
  return info;
}

TEST(MetadataVersionBytes, CompactFormWithAndWithoutName) {
  MetadataVersionInfo noName;
  noName.__set_versionNumber(1);
  noName.__set_parentId(0);
  // In 0x16 the high half is the step from the previous field id and the low half the type, 6 for
  // a 64-bit integer. Numbers are zigzag encoded, so 1 becomes 2 and 0 stays 0. The last zero is
  // the stop byte.
  EXPECT_EQ(compact(noName), std::string("\x16\x02\x16\x00\x00", 5));

  MetadataVersionInfo named = noName;
  named.__set_versionNumber(-3);
  named.__set_parentId(64);
  named.__set_name("ab");
  // Zigzag turns -3 into 5 and 64 into 128, which needs two varint bytes, 80 01. Then 0x18
  // announces a string, followed by its length of 2. The literal is split before "ab" because
  // those letters are hex digits and would be absorbed into \x02.
  const std::string bytes(
      "\x16\x05\x16\x80\x01\x18\x02"
      "ab\x00",
      10);
  EXPECT_EQ(compact(named), bytes);
  EXPECT_EQ(fromCompact(bytes), named);

  // The bytes stop after field 1, so parentId is absent here, whereas noName above carries it as a
  // present 0.
  const auto versionOnly = fromCompact(std::string("\x16\x02\x00", 3));
  EXPECT_TRUE(versionOnly.__isset.versionNumber);
  EXPECT_EQ(versionOnly.versionNumber, 1);
  EXPECT_FALSE(versionOnly.__isset.parentId || versionOnly.__isset.name);
}

}  // namespace
}  // namespace kiv
