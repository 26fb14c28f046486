// The records of the menu-bar channels on the wire: only set fields travel, whatever else arrives
// is skipped, nothing is demanded on reading, and validation names the last missing field.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SyncToUI.h"
#include "UIToSync.h"
#include "idl/wiretest.h"
#include "ui/IPC/kivipc.h"

namespace kiv::ui {
namespace {

using namespace kiv::idltest;

struct EmptyRecordCase {
  const char* name;
  std::function<std::string()> serializedEmpty;
};

TEST(KivIpcRecords, EmptyRecordIsTheStopByteAlone) {
  const std::vector<EmptyRecordCase> cases = {
      {"ItemIdentifier", [] { return serialize(ItemIdentifier()); }},
      {"ResolvedSearchResult", [] { return serialize(ResolvedSearchResult()); }},
      {"TransferSnapshot", [] { return serialize(uiipc::TransferSnapshot()); }},
      {"EngineFeatures", [] { return serialize(uiipc::EngineFeatures()); }},
      {"KnownFolderRedirectionResult", [] { return serialize(uiipc::KnownFolderRedirectionResult()); }},
      {"PromptResponse", [] { return serialize(uiipc::PromptResponse()); }},
      {"SyncToUI_isUpdateAvailable_args", [] { return serialize(uiipc::SyncToUI_isUpdateAvailable_args()); }},
      {"SyncToUI_getStrings_result", [] { return serialize(uiipc::SyncToUI_getStrings_result()); }},
      {"UIToSync_processId_result", [] { return serialize(uiipc::UIToSync_processId_result()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.serializedEmpty(), std::string(1, '\0')) << c.name;
  }
}

TEST(KivIpcRecords, OnlySetFieldsTravelAndFalseOrZeroIsStillSet) {
  uiipc::Transfer transfer;
  transfer.__set_size(0);
  transfer.__set_syncEventSeqNo(9);
  EXPECT_EQ(fieldIds(serialize(transfer)), (std::vector<int16_t>{2, 4}));

  uiipc::EngineFeatures features;
  features.__set_mfoEnabled(false);
  features.__set_uploadCancellationEnabled(true);
  const auto back = deserialize<uiipc::EngineFeatures>(serialize(features));
  EXPECT_TRUE(back.__isset.mfoEnabled);
  EXPECT_FALSE(back.mfoEnabled);
  EXPECT_FALSE(back.__isset.kivRootPath);
  EXPECT_EQ(back, features);

  // An empty list is written with its count 0 and read back set.
  uiipc::SearchResults results;
  results.__set_results({});
  EXPECT_TRUE(deserialize<uiipc::SearchResults>(serialize(results)).__isset.results);

  // A flag cleared on its own keeps the value for when it is set again.
  transfer.__isset.size = false;
  EXPECT_EQ(fieldIds(serialize(transfer)), (std::vector<int16_t>{4}));
}

TEST(KivIpcRecords, UnknownIdsAndWrongTypesAreSkipped) {
  // PromptResponse: clickedButtonName (1, string), checkboxChecked (2, bool).
  const std::string bytes = Bytes()
                                .field(kI32, 1)  // a known id with another type
                                .i32(5)
                                .field(kStruct, 40)  // an id of a newer peer, a nested record
                                .field(kString, 1)
                                .str("x")
                                .stop()
                                .field(kList, 41)
                                .list(kI64, 2)
                                .i64(1)
                                .i64(2)
                                .field(kBool, 2)
                                .u8(1)
                                .stop();
  const auto response = deserialize<uiipc::PromptResponse>(bytes);
  EXPECT_FALSE(response.__isset.clickedButtonName);
  EXPECT_TRUE(response.__isset.checkboxChecked);
  EXPECT_TRUE(response.checkboxChecked);

  // An enumeration value this side does not know is kept as its number.
  const auto progress = deserialize<uiipc::SyncCleanupProgress>(Bytes().field(kI32, 1).i32(77).stop());
  EXPECT_EQ(static_cast<int32_t>(progress.state), 77);
}

TEST(KivIpcRecords, RequiredFieldsAreNotDemandedOnReadingButValidationNamesTheLastMissing) {
  ResolvedSearchResult full;
  full.__set_itemInfo(ItemInfo());
  full.__set_inodeId(40);
  full.__set_parentInodeId(2);
  full.__set_ancestorInodeIds({2});
  const auto withoutAncestors = deserialize<ResolvedSearchResult>(withoutField(serialize(full), 4));
  EXPECT_FALSE(withoutAncestors.__isset.ancestorInodeIds);
  EXPECT_EQ(lastMissingRequiredField(withoutAncestors), "ancestorInodeIds");
  try {
    validate(withoutAncestors);
    ADD_FAILURE() << "validated without ancestorInodeIds";
  } catch (const MissingRequiredField& e) {
    EXPECT_EQ(e.fieldName(), "ancestorInodeIds");
    EXPECT_EQ(e.extendedCode(), 1001);
  }
  EXPECT_NO_THROW(validate(full));

  struct Case {
    const char* name;
    std::optional<std::string> missing;
    std::optional<std::string> expected;
  };
  ItemIdentifier idOnly;
  idOnly.__set_id("k");
  ItemInfo idAndName;  // no required fields: always complete
  idAndName.__set_name("a.txt");
  ResolvedSearchResults noHasMore;
  noHasMore.__set_code(0);
  noHasMore.__set_results({});
  const std::vector<Case> cases = {
      {"identifier with id alone", lastMissingRequiredField(idOnly), "fileSystem"},
      {"root identifier", lastMissingRequiredField(rootFolderIdentifier()), std::nullopt},
      {"item info", lastMissingRequiredField(idAndName), std::nullopt},
      {"results without hasMore", lastMissingRequiredField(noHasMore), "hasMore"},
      {"redirection result", lastMissingRequiredField(uiipc::KnownFolderRedirectionResult()), "success"},
      {"feedback", lastMissingRequiredField(uiipc::Feedback()), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.missing, c.expected) << c.name;
  }
}

TEST(KivIpcRecords, EqualityFollowsFlagsAndSetValuesOnly) {
  ItemIdentifier a = rootFolderIdentifier();
  ItemIdentifier b = rootFolderIdentifier();
  b.__isset.fileSystem = false;
  EXPECT_NE(a, b);  // read without fileSystem: another identifier
  a.__isset.fileSystem = false;
  a.fileSystem = 7;  // an unset field's value does not count
  EXPECT_EQ(a, b);
}

TEST(KivIpcRecords, HashFoldsEveryFieldsFlagAndOnlySetValues) {
  // h = 17; per field h = h * 31 ^ (2654435761 if set else 0), then h = h * 31 ^ value if set.
  uiipc::ProblemItemCount count;
  count.__set_localOnly(5);
  count.all = 9;  // unset: its value does not count
  const std::uint64_t expected = (((17ull * 31) * 31 ^ 2654435761ull) * 31) ^ 5;
  EXPECT_EQ(recordHash(count), expected);
  EXPECT_EQ(recordHash(uiipc::ProblemItemCount()), 17ull * 31 * 31);

  // Equal records hash alike whatever their unset fields hold; any set difference tells.
  ItemIdentifier a = rootFolderIdentifier();
  ItemIdentifier b = rootFolderIdentifier();
  b.__isset.fileSystem = false;
  EXPECT_NE(recordHash(a), recordHash(b));
  a.__isset.fileSystem = false;
  a.fileSystem = 7;
  EXPECT_EQ(recordHash(a), recordHash(b));
  EXPECT_EQ(ItemIdentifierHash()(a), ItemIdentifierHash()(b));

  // Nested records, lists and maps fold their own contents.
  ItemInfo left;
  left.__set_id(rootFolderIdentifier());
  left.__set_path({"a", "b"});
  ItemInfo right = left;
  EXPECT_EQ(recordHash(left), recordHash(right));
  right.path = {"b", "a"};
  EXPECT_NE(recordHash(left), recordHash(right));
  right = left;
  right.id.__set_id("1");
  EXPECT_NE(recordHash(left), recordHash(right));
}

TEST(KivIpcRecords, DescriptionShowsEveryFieldWithTheValueItHolds) {
  uiipc::Transfer transfer;
  transfer.__set_name("a \"b\".txt");
  transfer.__set_size(-1);
  transfer.bytesCompleted = 4;  // unset, still shown
  EXPECT_EQ(recordDescription(transfer),
            "KivIPCTransfer(name:\"a \"b\".txt\",size:-1,bytesCompleted:4,syncEventSeqNo:0)");

  uiipc::ItemInfoResult result;
  result.__set_errorCode(0);
  result.item.__set_isMFO(true);
  result.item.__set_pathIds({rootFolderIdentifier()});
  const std::string text = recordDescription(result);
  EXPECT_EQ(text.rfind("KivIPCItemInfoResult(item:KivIPCItemInfo(id:KivIPCItemIdentifier(id:\"\",itemType:0,"
                       "fileSystem:0),name:\"\",",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(",pathIds:[KivIPCItemIdentifier(id:\"0\",itemType:1,fileSystem:1)],"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(",isMFO:1,accessibleViaSharedLink:\"\"),errorCode:0)"), std::string::npos) << text;

  // The log form is the description, escaped for the log.
  uiipc::OpenFile file;
  file.__set_sysPath("/x\n");
  EXPECT_EQ(logText(file), "KivIPCOpenFile(sysPath:\"/x\n\",appName:\"\")");
}

TEST(KivIpcRecords, PromptAnswersStayOutOfTheLog) {
  uiipc::PromptResponse response;
  response.__set_clickedButtonName("auth-code-123");
  response.__set_checkboxChecked(true);
  EXPECT_EQ(logText(response).find("auth-code-123"), std::string::npos);
  uiipc::SendFeedbackInfo info;
  info.__set_filePath("/tmp/logs.zip");
  EXPECT_NE(logText(info).find("/tmp/logs.zip"), std::string::npos);
}

}  // namespace
}  // namespace kiv::ui
