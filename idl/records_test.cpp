// Wire form, text form and equality of the generated engine records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>

#include <functional>
#include <type_traits>

#include "fpe_enumeration_types.h"
#include "fpe_tarnel_types.h"
#include "fpenodemetadata_types.h"
#include "idl/wiretest.h"
#include "nodemetadata_types.h"
#include "shared_file_patterns_types.h"
#include "sync_types.h"
#include "tarnel_fpe_types.h"
#include "tarnel_types.h"

namespace kiv {
namespace {

using namespace kiv::idltest;
using apache::thrift::protocol::TProtocolException;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Sets exactly the fields that a NodeMetadata must carry and leaves the optional ones untouched.
// The tests below use it as the smallest readable record and as the base for variations, so a
// value changed here must also change in the golden bytes and the printed text.
NodeMetadata requiredOnly() {
  NodeMetadata n;
  n.__set_name("a.txt");
  n.__set_vpath("/docs/a.txt");
  n.__set_type(ItemType::FILE);
  n.__set_inodeId(42);
  n.__set_parentId(7);
  n.__set_size(1234);
  n.__set_createdAtTimestamp(1700000000);
  n.__set_modifiedAtTimestamp(1700000500);
  n.__set_isLocked(true);
  return n;
}

// Adds the optional fields on top of requiredOnly(), so the two records differ in optional fields
// alone. The setters matter here: they raise the __isset flag, and a plain assignment to an
// optional member would leave the field off the wire.
NodeMetadata everyField() {
  NodeMetadata n = requiredOnly();
  n.__set_packageRoot(9);
  n.__set_checksum("abc");
  n.__set_sendsFLE(true);
  n.__set_syncAnchor(77);
  // Set to false on purpose: the field is then present with a false value, which prints as
  // isHidden=0 and not as <null>.
  n.__set_isHidden(false);
  n.__set_isMarkedForOffline(true);
  n.__set_kivId("k1");
  // The ids are in descending order, so a reader or writer that sorted or reversed them would be
  // noticed.
  n.__set_ancestorIds({7, 3});
  return n;
}

// Fills the nested node through a reference into the item. Those members are assigned directly
// because they go on the wire without a presence flag; packageRoot, syncAnchor, isSymlink and
// ancestorIds stay unset and print as <null>.
TarnelToFpeNodeMetadata tarnelToFpeItem() {
  TarnelToFpeNodeMetadata item;
  TarnelNodeMetadata& t = item.tarnelNodeMetadata;
  t.name = "b";
  t.vpath = "/b";
  t.type = ItemType::FOLDER;
  t.inodeId = 5;
  t.parentId = 2;
  item.__set_fpeContextMenuItems({CloudProviderContextMenuItem::LOCK});
  return item;
}

// The expected bytes are built by hand, so a writer and a reader that share the same mistake
// cannot hide it from each other. The ids jump from 3 to 5, the enum travels as an i32 (FILE is 0)
// and the bool as one byte.
TEST(NodeMetadataWire, RequiredFieldsOnlyIsByteExactAndPrintsNullForEveryOptional) {
  // clang-format off
  const std::string golden = Bytes()
      .field(kString, 1).str("a.txt")
      .field(kString, 2).str("/docs/a.txt")
      .field(kI32, 3).i32(0)
      .field(kI64, 5).i64(42)
      .field(kI64, 6).i64(7)
      .field(kI64, 7).i64(1234)
      .field(kI64, 8).i64(1700000000)
      .field(kI64, 9).i64(1700000500)
      .field(kBool, 10).u8(1)
      .stop();
  // clang-format on
  EXPECT_EQ(serialize(requiredOnly()), golden);
  // In the text form enums appear by name, bools as 1 or 0, and an unset optional as <null>, with
  // the fields in the order of their ids.
  EXPECT_EQ(
      printed(requiredOnly()),
      "NodeMetadata(name=a.txt, vpath=/docs/a.txt, type=FILE, inodeId=42, parentId=7, size=1234, "
      "createdAtTimestamp=1700000000, modifiedAtTimestamp=1700000500, isLocked=1, packageRoot=<null>, "
      "checksum=<null>, sendsFLE=<null>, syncAnchor=<null>, isHidden=<null>, isMarkedForOffline=<null>, "
      "kivId=<null>, ancestorIds=<null>)");

  // Reads the hand-built bytes, not the output of serialize(), so reading is tested independently
  // of writing.
  const NodeMetadata back = deserialize<NodeMetadata>(golden);
  EXPECT_EQ(back, requiredOnly());
  EXPECT_FALSE(back.__isset.packageRoot);
}

TEST(NodeMetadataWire, OptionalFieldsFollowInIdOrderOnceSet) {
  const std::string bytes = serialize(everyField());
  EXPECT_THAT(fieldIds(bytes), ElementsAre(1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18));
  // A list value is its element type and count followed by the elements in vector order, here two
  // i64 values, 7 and then 3. Field 18 has the highest id and so comes last.
  EXPECT_EQ(fieldsOf(bytes).back().value, Bytes().list(kI64, 2).i64(7).i64(3).str());
  EXPECT_EQ(deserialize<NodeMetadata>(bytes), everyField());
  EXPECT_THAT(printed(everyField()),
              ::testing::EndsWith("packageRoot=9, checksum=abc, sendsFLE=1, syncAnchor=77, isHidden=0, "
                                  "isMarkedForOffline=1, kivId=k1, ancestorIds=[7, 3])"));
}

// Presence, not content, decides whether the list is written. Both records hold an empty vector,
// but the setter marks one as present: it is sent as a list header with count 0, prints as [] and
// compares unequal to the record whose list was not set.
TEST(NodeMetadataWire, EmptyAncestorListIsWrittenAndDiffersFromAnUnsetOne) {
  NodeMetadata withEmpty = requiredOnly();
  withEmpty.__set_ancestorIds({});
  const std::vector<RawField> fields = fieldsOf(serialize(withEmpty));
  EXPECT_EQ(fields.back().id, 18);
  EXPECT_EQ(fields.back().value, Bytes().list(kI64, 0).str());
  EXPECT_THAT(printed(withEmpty), ::testing::EndsWith("ancestorIds=[])"));
  EXPECT_FALSE(withEmpty == requiredOnly());
}

TEST(NodeMetadataWire, ReadingAListReplacesWhatTheMemberHeld) {
  NodeMetadata target = everyField();
  // Starts with four elements where the message carries two. A reader that appended would end with
  // 1, 2, 3, 4, 7, 3, and one that overwrote in place without shrinking would end with 7, 3, 3, 4.
  target.ancestorIds = {1, 2, 3, 4};
  MemoryProtocol mp(serialize(everyField()));
  target.read(mp.protocol.get());
  EXPECT_THAT(target.ancestorIds, ElementsAre(7, 3));
}

// Equality decides whether the engine reports a change, so every field counts and
// an absent optional field counts only by its absence.
TEST(NodeMetadataEquality, FollowsPresenceThenValue) {
  // Each case applies one change to a full record and states whether the result still equals an
  // unchanged one.
  struct Case {
    const char* what;
    std::function<void(NodeMetadata&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"identical", [](NodeMetadata&) {}, true},
      {"sync anchor only", [](NodeMetadata& n) { n.__set_syncAnchor(78); }, false},
      {"hidden flag only", [](NodeMetadata& n) { n.__set_isHidden(true); }, false},
      {"offline flag only", [](NodeMetadata& n) { n.__set_isMarkedForOffline(false); }, false},
      {"ancestor order",
       [](NodeMetadata& n) {
         // The same ids in another order: vectors compare position by position, so {3, 7} differs
         // from {7, 3}.
         n.__set_ancestorIds({3, 7});
       },
       false},
      {"checksum present in one", [](NodeMetadata& n) { n.__isset.checksum = false; }, false},
      {"size", [](NodeMetadata& n) { n.size = 1; }, false},
      {"lock", [](NodeMetadata& n) { n.isLocked = false; }, false},
      {"type", [](NodeMetadata& n) { n.type = ItemType::MAC_PACKAGE; }, false},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that one change cannot leak into the next comparison.
    NodeMetadata changed = everyField();
    c.change(changed);
    EXPECT_EQ(changed == everyField(), c.equal) << c.what;
  }

  NodeMetadata a = requiredOnly();
  NodeMetadata b = requiredOnly();
  // Assigned directly and not through the setter, so __isset.checksum stays false in both records
  // although the strings differ.
  a.checksum = "left over";
  b.checksum = "something else";
  EXPECT_EQ(a, b) << "absent in both: the members' leftovers do not count";
}

// A peer that leaves out a required field makes the record unreadable as a whole.
TEST(RecordWire, MissingRequiredFieldFailsWithInvalidData) {
  // The record type is hidden behind the read function, which lets one table hold cases for many
  // generated types. The dropped value is a field id, not a position in the message.
  struct Case {
    const char* what;
    std::string full;
    int16_t dropped;
    std::function<void(const std::string&)> read;
  };
  // Takes a record only to learn its type and returns a function that deserializes bytes into that
  // type and discards the result. What matters to the caller is whether it throws.
  auto reader = [](auto record) {
    return [](const std::string& bytes) { deserialize<decltype(record)>(bytes); };
  };
  FileCopyResult copy;
  copy.destSysPath = "/tmp/x";
  copy.metadata = requiredOnly();
  // The outer message has both of its fields, and the nested node is complete except for id 6,
  // parentId. The failure must therefore come from inside the nested read and reach the caller
  // through the outer one.
  const std::string copyWithBrokenNode = Bytes()
                                             .field(kString, 1)
                                             .str("/tmp/x")
                                             .field(kStruct, 2)
                                             .raw(withoutField(serialize(requiredOnly()), 6))
                                             .stop();

  // These records get names because the table serializes them more than once in spirit but not in
  // type: only the folder id is given a value, while the dropped field, isPrefetch, keeps its
  // default.
  FolderFetchParams fetch;
  fetch.folderInodeId = 4;
  EnumerationRequest request;
  ChangeEnumerationResponse changes;

  const std::vector<Case> cases = {
      {"NodeMetadata inodeId", serialize(requiredOnly()), 5, reader(NodeMetadata())},
      {"NodeMetadata isLocked", serialize(requiredOnly()), 10, reader(NodeMetadata())},
      {"FileNamePattern filterFilesOnly", serialize(FileNamePattern()), 3, reader(FileNamePattern())},
      {"FpeNodeMetadata inodeId", serialize(FpeNodeMetadata()), 1, reader(FpeNodeMetadata())},
      {"TarnelToFpeNodeMetadata fileSystemFlags", serialize(tarnelToFpeItem()), 9,
       reader(TarnelToFpeNodeMetadata())},
      {"FolderFetchParams isPrefetch", serialize(fetch), 4, reader(FolderFetchParams())},
      {"MfoTreeItem itemType", serialize(MfoTreeItem()), 2, reader(MfoTreeItem())},
      {"SendFileDataAsyncStatus statusCode", serialize(SendFileDataAsyncStatus()), 1,
       reader(SendFileDataAsyncStatus())},
      {"DownloadError reason", serialize(DownloadError()), 2, reader(DownloadError())},
      {"EnumerationRequest enumeratorIdentifier", serialize(request), 4, reader(EnumerationRequest())},
      {"ChangeEnumerationResponse currSyncAnchor", serialize(changes), 3,
       reader(ChangeEnumerationResponse())},
  };
  for (const Case& c : cases) {
    // The full message has to be readable first; otherwise the exception below could have a cause
    // other than the dropped field.
    EXPECT_NO_THROW(c.read(c.full)) << c.what;
    try {
      c.read(withoutField(c.full, c.dropped));
      // Reached only if the read did not throw. ADD_FAILURE records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << c.what << " was read without its required field";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA) << c.what;
    }
  }
  try {
    deserialize<FileCopyResult>(copyWithBrokenNode);
    ADD_FAILURE() << "a FileCopyResult whose nested node lacks parentId was read";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
  }
}

// The counterpart of the test above: FpeNodeMetadata needs nothing but its inodeId, and the other
// three records accept a message that consists of the stop byte alone.
TEST(RecordWire, RecordsWithFewRequiredFieldsReadFromMinimalMessages) {
  EXPECT_NO_THROW(deserialize<FpeNodeMetadata>(Bytes().field(kI64, 1).i64(8).stop()));
  EXPECT_NO_THROW(deserialize<InodeIDsForErroredThumbnails>(Bytes().stop()));
  EXPECT_NO_THROW(deserialize<FileLevelEvent>(Bytes().stop()));
  EXPECT_NO_THROW(deserialize<OpenedClosedFile>(Bytes().stop()));
}

// Unknown ids and mismatching wire types are skipped whole, so the fields after
// them still land where they belong.
TEST(RecordWire, UnknownIdsAndWrongWireTypesAreSkipped) {
  const std::string base = serialize(requiredOnly());
  // The extras fall into two groups: ids that the record does not know, including nested and
  // container values whose full length must be skipped, and known ids with the wrong type. In the
  // last case id 1 arrives as an i32, and name must keep the value a.txt from the base message.
  const std::vector<std::pair<const char*, std::string>> extras = {
      {"retired id 4 as string", Bytes().field(kString, 4).str("old").str()},
      {"retired id 4 as struct", Bytes().field(kStruct, 4).field(kI64, 1).i64(5).stop().str()},
      {"unknown id 99 as list", Bytes().field(kList, 99).list(kString, 2).str("x").str("y").str()},
      {"unknown id 100 as map", Bytes().field(kMap, 100).u8(kString).u8(kI32).i32(1).str("k").i32(3).str()},
      {"checksum as i64", Bytes().field(kI64, 12).i64(5).str()},
      {"ancestorIds as string", Bytes().field(kString, 18).str("nope").str()},
      {"name again as i32", Bytes().field(kI32, 1).i32(9).str()},
  };
  for (const auto& [what, extra] : extras) {
    const NodeMetadata read = deserialize<NodeMetadata>(withExtraField(base, extra));
    EXPECT_EQ(read, requiredOnly()) << what;
    // A skipped field must not raise its presence flag either, or an i64 sent under the checksum
    // id would look like an empty checksum.
    EXPECT_FALSE(read.__isset.checksum) << what;
    EXPECT_FALSE(read.__isset.ancestorIds) << what;
  }

  TarnelNodeMetadata t = tarnelToFpeItem().tarnelNodeMetadata;
  // Two unknown fields of different types at once, a bool under id 12 and a string under id 13, to
  // show that skipping one leaves the reader in step for the other.
  const std::string withRetired =
      withExtraField(serialize(t), Bytes().field(kBool, 12).u8(1).field(kString, 13).str("x").str());
  EXPECT_EQ(deserialize<TarnelNodeMetadata>(withRetired), t);

  StaleOfficeFileNotification stale;
  stale.name = "n.docx";
  stale.secondsSinceModified = 60;
  EXPECT_EQ(deserialize<StaleOfficeFileNotification>(
                withExtraField(serialize(stale), Bytes().field(kString, 3).str("retired").str())),
            stale);
}

// Values a peer may send but this build does not know must be representable.
static_assert(std::is_same_v<std::underlying_type_t<ItemType::type>, int32_t>);
// An enum whose underlying type is fixed to int32_t can hold any 32-bit number, which the casts of
// unlisted numbers in the next test depend on.
static_assert(std::is_same_v<std::underlying_type_t<CloudProviderContextMenuItem::type>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<UploadingErrorReason::type>, int32_t>);

TEST(RecordWire, UnknownEnumValuesTravelAndPrintAsNumbers) {
  NodeMetadata n = requiredOnly();
  // The number 7 has no name in ItemType, as the printed form below shows by falling back to the
  // digits.
  n.type = static_cast<ItemType::type>(7);
  const std::string bytes = serialize(n);
  // Index 2 is the third written field, which is id 3, the type.
  EXPECT_EQ(fieldsOf(bytes)[2].value, Bytes().i32(7).str());
  const NodeMetadata back = deserialize<NodeMetadata>(bytes);
  EXPECT_EQ(back.type, 7);
  // Writing the record again gives the same bytes, so an unknown value passes through this build
  // unchanged.
  EXPECT_EQ(serialize(back), bytes);
  EXPECT_THAT(printed(back), ::testing::HasSubstr("type=7,"));

  // Numbers with a name print as that name and the others as decimal digits. Zero is among the
  // cases because not every enum here gives it a name: SendFileDataAsyncStatusCode and FSErrorCode
  // print it as 0.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {printed(static_cast<DownloadErrorReason::type>(13)), "CANCELLED"},
      {printed(static_cast<DownloadErrorReason::type>(15)), "15"},
      {printed(static_cast<SendFileDataAsyncStatusCode::type>(0)), "0"},
      {printed(static_cast<UploadingErrorReason::type>(99)), "99"},
      {printed(static_cast<UploadingErrorReason::type>(24)), "USER_CANCELLED"},
      {printed(static_cast<FSErrorCode::type>(0)), "0"},
      {printed(static_cast<CloudProviderContextMenuItem::type>(27)), "OPEN_WITH_CHATGPT"},
      {printed(static_cast<ProblemItemReason::type>(78)), "USER_CANCELLED"},
      {printed(static_cast<TarnelExitCode::type>(5)), "5"},
      {to_string(static_cast<ContentPolicy::type>(3)), "DownloadEagerlyAndKeepDownloaded"},
  };
  for (const auto& [actual, expected] : texts)
    EXPECT_EQ(actual, expected);
}

// Which top-level fields a record puts on the wire decides what the peer can
// tell apart: required and default fields always, optional ones only when set.
TEST(RecordWire, WrittenFieldsFollowRequiredness) {
  CfThumbnailResponse thumbnail;
  thumbnail.__set_status(CfThumbnailStatusCode::NOT_GENERATED_YET);
  ReservedInodeLookup lookup;
  FpeOperationException fpeError;
  fpeError.errorCode = FSErrorCode::ITEM_DOESNT_EXIST;
  SendFileDataAsyncStatus ack;
  ack.statusCode = SendFileDataAsyncStatusCode::CHUNK_ACK;
  UploadProgressNodeMetadata progress;
  progress.inodeId = 3;
  FpeReadyParams ready;
  // The length is passed explicitly because the value begins with a zero byte; a string built from
  // the bare literal would end there and be empty.
  ready.__set_backingStoreIdentity(std::string("\x00\xff", 2));

  struct Case {
    const char* what;
    std::string bytes;
    // The ids expected on the wire, in writing order. An empty list means that the message holds
    // nothing but its stop byte.
    std::vector<int16_t> ids;
  };
  const std::vector<Case> cases = {
      {"FileLevelEvent, nothing set", serialize(FileLevelEvent()), {}},
      {"InodeIDsForErroredThumbnails, list unset", serialize(InodeIDsForErroredThumbnails()), {}},
      {"FolderFetchError, fresh", serialize(FolderFetchError()), {1, 2}},
      {"CfThumbnailResponse without thumbnail", serialize(thumbnail), {2}},
      {"ReservedInodeLookup not found", serialize(lookup), {1}},
      {"FpeOperationException with a code only", serialize(fpeError), {1}},
      {"SendFileDataAsyncStatus ack", serialize(ack), {1}},
      {"TarnelToFpeNodeMetadata, optionals unset", serialize(tarnelToFpeItem()), {1, 2, 3, 4, 8, 9, 10}},
      {"UploadProgressNodeMetadata without systemId", serialize(progress), {1}},
      {"OpenedClosedFile, defaults", serialize(OpenedClosedFile()), {1, 2, 3}},
      {"FSOperationException, default", serialize(FSOperationException()), {1}},
      {"FpeReadyParams with identity", serialize(ready), {1, 2}},
      {"TarnelIsShuttingDownException", serialize(TarnelIsShuttingDownException()), {}},
      {"EnumerationResponse, empty last page", serialize(EnumerationResponse()), {1, 2, 3, 4}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(fieldIds(c.bytes), ElementsAreArray(c.ids)) << c.what;

  // The reason that a fresh FolderFetchError writes as its second field is UNKNOWN, which is 0 on
  // the wire.
  EXPECT_EQ(fieldsOf(serialize(FolderFetchError()))[1].value, Bytes().i32(0).str());
  EXPECT_EQ(fieldsOf(serialize(ready))[1].value, Bytes().str(std::string("\x00\xff", 2)).str());
  TarnelToFpeNodeMetadata noMenu = tarnelToFpeItem();
  // Emptying the vector does not remove the field. The ids written are 1, 2, 3, 4, 8, 9, 10, so
  // index 4 is id 8, the menu list, now with count 0. Its elements are typed i32 because enums
  // travel as i32.
  noMenu.fpeContextMenuItems.clear();
  EXPECT_EQ(fieldsOf(serialize(noMenu))[4].value, Bytes().list(kI32, 0).str());
}

// reason is the one declared default of these records: it starts present and a
// message that lacks it cannot take that away.
TEST(RecordWire, DeclaredDefaultStaysPresentWhenTheFieldIsMissing) {
  // The message carries the folder id only, so whatever reason holds afterwards comes from the
  // constructor of the record.
  const FolderFetchError read = deserialize<FolderFetchError>(Bytes().field(kI64, 1).i64(12).stop());
  EXPECT_EQ(read.reason, FolderFetchErrorReason::UNKNOWN);
  EXPECT_TRUE(read.__isset.reason);
  EXPECT_EQ(printed(read), "FolderFetchError(folderInodeId=12, reason=UNKNOWN)");
}

TEST(RecordText, NestedRecordsListsAndFlagsPrintAsPeersLogThem) {
  FileLevelEvent event;
  event.__set_eventId(3);
  event.__set_processName("finder");
  EXPECT_EQ(printed(event),
            "FileLevelEvent(eventId=3, oldNode=<null>, newNode=<null>, isTopDownDelete=<null>, "
            "topDownDeleteChildren=<null>, processName=finder)");

  PruneResult prune;
  prune.wasHiddenItem = true;
  EXPECT_EQ(printed(prune), "PruneResult(wasHiddenItem=1)");

  // Fields that are not optional print even when nothing was assigned, such as contentVersion=0
  // and uploadingErrorReason=NONE. Nested records print in full inside the outer one, and enum
  // lists show names.
  EXPECT_EQ(printed(tarnelToFpeItem()),
            "TarnelToFpeNodeMetadata(tarnelNodeMetadata=TarnelNodeMetadata(name=b, vpath=/b, type=FOLDER, "
            "inodeId=5, parentId=2, size=0, createdAtTimestamp=0, modifiedAtTimestamp=0, isLocked=0, "
            "packageRoot=<null>, syncAnchor=<null>, isSymlink=<null>, ancestorIds=<null>), contentVersion=0, "
            "metadataVersion=0, flags=0, iconOverlay=<null>, allowEvicting=<null>, systemId=<null>, "
            "fpeContextMenuItems=[LOCK], fileSystemFlags=FpeFileSystemFlags(isUserReadable=0, "
            "isUserWritable=0, isUserExecutable=0, isFileSystemHidden=0, isExtensionHidden=0), "
            "uploadingErrorReason=NONE, contentPolicyMFO=<null>)");

  ReservedInodeLookup lookup;
  // Only kivId is set, so the text shows found=0 next to an id: printing reports the members as
  // they are and does not derive one from the other.
  lookup.__set_kivId("f_1");
  EXPECT_EQ(printed(lookup), "ReservedInodeLookup(found=0, kivId=f_1, itemType=<null>)");
}

// The message of what() is a fixed prefix followed by the printed record. The RPC tests rely on
// this text, because an undeclared exception reaches the caller as this string alone.
TEST(ExceptionText, WhatCarriesThePrintedForm) {
  FSOperationException fs;
  fs.errorCode = FSErrorCode::ITEM_DOESNT_EXIST;
  EXPECT_STREQ(fs.what(),
               "TException - service has thrown: FSOperationException(errorCode=ITEM_DOESNT_EXIST)");

  FpeOperationException fpe;
  fpe.errorCode = FSErrorCode::NOT_A_FOLDER;
  // Needs the setter: itemInodeId is optional and would print as <null> after a plain assignment,
  // as item does here.
  fpe.__set_itemInodeId(4);
  EXPECT_STREQ(fpe.what(),
               "TException - service has thrown: FpeOperationException(errorCode=NOT_A_FOLDER, item=<null>, "
               "itemInodeId=4)");

  EXPECT_STREQ(TarnelIsShuttingDownException().what(),
               "TException - service has thrown: TarnelIsShuttingDownException()");
}

TEST(RecordValues, DefaultsAndPresenceInEquality) {
  // Checks what the constructor alone provides: numbers are zero, the type is FILE and the list is
  // empty, so no member is left with an indeterminate value.
  const NodeMetadata fresh;
  EXPECT_EQ(fresh.type, ItemType::FILE);
  EXPECT_EQ(fresh.inodeId, 0);
  EXPECT_THAT(fresh.ancestorIds, IsEmpty());
  EXPECT_EQ(serialize(fresh), serialize(NodeMetadata(fresh)));

  UploadProgressNodeMetadata withId;
  withId.inodeId = 1;
  // A copy that differs from its source only in the presence of systemId, which is enough to make
  // the two unequal.
  UploadProgressNodeMetadata withSystemId = withId;
  withSystemId.__set_systemId("s");
  EXPECT_FALSE(withId == withSystemId);
}

}  // namespace
}  // namespace kiv
