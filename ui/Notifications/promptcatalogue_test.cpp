// The prompt catalogue as tables: each queued type built from its data, the data it refuses, and
// the number rules.
#include "ui/Notifications/promptcatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "platform/kivlogger/logrecorder.h"

namespace kiv::ui {
namespace {

namespace kivlogger = kp::kivlogger;

using Logged = kivlogger::LogRecorder;

// selectConfiguredVolume stays unset, so type 39 takes its title without a volume name unless a
// test sets the callback. The support site differs from the struct's default, which shows that the
// link on a button comes from the context passed in.
PromptCatalogueContext context() {
  PromptCatalogueContext c;
  c.appDisplayName = "Kiv Drive";
  c.companyName = "Kiv";
  c.supportSite = "https://support.example";
  return c;
}

// Collects the buttons' answers in the order they are shown. A request without buttons and one
// with an empty list both give an empty result, so the table test checks separately whether
// buttons are set at all.
std::vector<std::string> responses(const PromptRequest& request) {
  std::vector<std::string> out;
  // value_or returns a vector by value, and the loop keeps that temporary alive until it ends, so
  // the references to its buttons stay valid.
  for (const auto& button : request.buttons.value_or(std::vector<PromptButton>{})) {
    out.push_back(button.response);
  }
  return out;
}

// Runs each row of the table through makeQueuedPrompt and compares the request field by field.
// Types whose texts depend on a value in the data, such as 6, 28, 29, 40 and 42, have several
// rows.
TEST(PromptCatalogue, EachQueuedTypeBecomesOneRequestWithItsTextsButtonsWindowAndKey) {
  // One set of data serves all four move types, 35 to 38. Each takes the keys it needs, and keys
  // it has no use for do not hinder it.
  const PromptData moveKeys{{"moved_item", "Plan.key"},     {"destination_folder", "Shared"},
                            {"previous_owner_name", "Ann"}, {"previous_owner_email", "ann@x"},
                            {"new_owner_name", "Bob"},      {"new_owner_email", "bob@x"},
                            {"unique_item_id", "9"}};
  // The answers shared by the bulk, move and large-upload confirmations, in the order of their
  // buttons.
  const std::vector<std::string> confirm{"confirm", "cancel"};
  const struct Case {
    std::int32_t type;
    PromptData data;
    std::string title;
    std::vector<std::string> responses;  // empty: the queue's default "OK" button
    // Without a value the request must carry no window identifier.
    std::optional<std::string> window;
    // The expected de-duplication key: type, underscore and item id for types about one item, as
    // in "30_A7", and empty for the others or when a row leaves the id out.
    std::string key;
  } cases[] = {
      {1, {{"name", "Report.docx"}, {"unique_item_id", "9"}}, "File Upload failed", {}, std::nullopt, "1_9"},
      {2, {{"name", "a"}, {"unique_item_id", "9"}}, "File Upload failed", {}, std::nullopt, "2_9"},
      {3, {{"name", "a"}, {"unique_item_id", "9"}}, "Move Failed", {}, std::nullopt, "3_9"},
      {4, {{"name", "a"}, {"unique_item_id", "9"}}, "Rename Failed", {}, std::nullopt, "4_9"},
      {5, {{"name", "a"}, {"unique_item_id", "9"}}, "Move Failed", {}, std::nullopt, "5_9"},
      {6,
       {{"name", "a"}, {"policytype", "SHIELD_CLASSIFICATION"}, {"unique_item_id", "9"}},
       "Move failed",
       {},
       std::nullopt,
       "6_9"},
      {6,
       {{"name", "a"}, {"policytype", "UNKNOWN"}},
       "Move failed due to access policy",
       {},
       std::nullopt,
       ""},
      {7,
       {{"name", "a"}, {"policytype", "SHIELD_MALICIOUS_CONTENT"}, {"unique_item_id", "9"}},
       "Move failed",
       {},
       std::nullopt,
       "7_9"},
      {8, {}, "Login Has Expired", {}, std::nullopt, ""},
      {13, {}, "Login Failed", {}, std::nullopt, ""},
      {14, {}, "Unable to log in", {}, std::nullopt, ""},
      {15, {{"name", "evil"}}, "Unusual Activity Detected", {"evil", ""}, std::nullopt, ""},
      {20, {{"username", "u"}}, "Logout Required", {"quit", "logout"}, std::nullopt, ""},
      {21, {{"username", "u"}}, "Logout Required", {"logout", "cancel"}, std::nullopt, ""},
      {22, {}, "Cannot Sync (Ignored Item)", {}, std::nullopt, ""},
      {28,
       {{"errorcode", "ITEM_DELETED"}, {"name", "a"}},
       "Sending file to Kiv Sign failed",
       {},
       "PromptSendToKivSignFailedItemDeletedWindow",
       ""},
      {28,
       {{"errorcode", "NO_SUCH_CODE"}, {"name", "a"}},
       "Sending file to Kiv Sign failed",
       {},
       "PromptSendToKivSignFailedWindow",
       ""},
      {29, {{"context", "EXTERNAL_BROWSER_LOGIN"}}, "Login Failed", {}, std::nullopt, ""},
      {29, {{"context", "GENERIC"}}, "Failed to open URL", {}, std::nullopt, ""},
      {30,
       {{"folder_name", "f"}, {"file_count", "12345"}, {"unique_item_id", "A7"}},
       "Confirm Bulk Delete",
       confirm,
       "PromptDeleteWindow",
       "30_A7"},
      {31,
       {{"destination_folder", "d"}, {"moved_folder", "m"}, {"file_count", "+3"}, {"unique_item_id", "9"}},
       "Confirm Bulk Move",
       confirm,
       "PromptMoveWindow",
       "31_9"},
      {35, moveKeys, "Confirm Move", confirm, "PromptMovePrivateWindow", "35_9"},
      {36, moveKeys, "Confirm Move", confirm, "PromptMoveExternalWindow", "36_9"},
      {37, moveKeys, "Confirm Move", confirm, "PromptMoveAndChangeCollaboratorsWindow", "37_9"},
      {38, moveKeys, "Confirm Move", confirm, "PromptMoveAndTransferOwnershipWindow", "38_9"},
      {39, {}, "Kiv folder is now at the new location.", {}, "PromptChangeKivLocationSuccessfulWindow", ""},
      {40,
       {{"name", "n"}, {"item_type", "folder"}, {"multiple_items_selected", "True"}},
       "Hide 'n'",
       {"confirm", "cancel", "preferences"},
       "PromptHideUnhideMFOItemWarningWindow",
       ""},
      {40,
       {{"name", "n"}, {"item_type", "file"}, {"multiple_items_selected", "true"}},
       "Hide Items",
       {"confirm", "cancel", "preferences"},
       "PromptHideUnhideMFOItemWarningWindow",
       ""},
      {42,
       {{"failure_reason", "SERVER_ERROR"}, {"unique_item_id", "9"}},
       "Can't Load Content",
       {"retry", "cancel"},
       std::nullopt,
       "42_9"},
      {42,
       {{"failure_reason", "NETWORK_UNAVAILABLE"}},
       "Kiv Drive is offline",
       {"retry", "cancel"},
       std::nullopt,
       ""},
      {42, {{"failure_reason", "ITEM_NOT_AVAILABLE"}}, "Can't open Share Dialog", {}, std::nullopt, ""},
      {42, {{"failure_reason", "UNEXPECTED_ERROR"}}, "Sharing Failed", {}, std::nullopt, ""},
      {45, {}, "Update required", {"learn_how_to_update", "cancel"}, "PromptAxCenterUnsupportedWindow", ""},
      {48, {{"app_display_name", "Pages"}}, "Failed to open Pages", {}, "PromptOpenWithAppFailedWindow", ""},
      {49,
       {{"file_name", "big.iso"}, {"unique_item_id", "9"}},
       "Confirm Large File Upload",
       confirm,
       "PromptLargeFileUploadWindow",
       "49_9"},
      {51, {}, "Can\u2019t open this item", {}, std::nullopt, ""},
      {54, {}, "Something went wrong", {}, std::nullopt, ""},
  };
  // Filled with each type that was really built, and compared with promptWay after the loop. Being
  // a set, it takes the types with several rows once.
  std::set<std::int32_t> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // The request id is derived from the type, 70 for type 30 for example, so that a fixed id or
    // one confused with the type would be noticed below.
    const auto request = makeQueuedPrompt(c.type, c.data, 40 + c.type, context());
    // Has to stop the test rather than just record a failure, because the lines after it
    // dereference the request.
    ASSERT_TRUE(request);
    covered.insert(c.type);
    EXPECT_EQ(request->title, c.title);
    // Type 39 is the one exception: it says all it has to say in its title.
    EXPECT_FALSE(request->message.empty() && c.type != 39);
    // A "%@" left in the message means that the text has more placeholders than values were
    // passed. None of the rows has "%@" in its data, so a match can only come from the format.
    EXPECT_EQ(request->message.find("%@"), std::string::npos) << request->message;
    // Buttons must be absent, not just an empty list, for the queue to use its default "OK"
    // button.
    EXPECT_EQ(request->buttons.has_value(), !c.responses.empty());
    EXPECT_EQ(responses(*request), c.responses);
    EXPECT_EQ(request->accessibilityIdentifier, c.window);
    EXPECT_EQ(request->debounceId, c.key);
    EXPECT_EQ(request->requestId, 40 + c.type);
    EXPECT_EQ(request->promptType, c.type);
    EXPECT_EQ(request->name, c.data.count("name") ? c.data.at("name") : "");
    // The hide warning, type 40, is the only one that offers a box to suppress it.
    EXPECT_EQ(request->suppressionCheckboxTitle.has_value(), c.type == 40);
  }
  // Every type the queue shows is in the table.
  for (std::int32_t type = -1; type <= 56; ++type) {
    // Checked in both directions and past both ends of the range 0 to 54. A type newly treated as
    // a queued alert fails here until it has a row in the table, and so does a row whose type is
    // no longer one.
    EXPECT_EQ(promptWay(type) == PromptWay::queuedAlert, covered.count(type) == 1) << type;
  }
}

TEST(PromptCatalogue, FillsTheTextsFromTheDataAndNeverReadsThemAsFormats) {
  const auto ctx = context();
  // The name looks like a format itself. It has to come out character for character, which would
  // fail if a filled-in value were scanned again for placeholders or handed to a printf-style
  // function.
  auto upload = makeQueuedPrompt(1, {{"name", "%@ %d %s %n %1$@"}, {"unique_item_id", "9"}}, 1, ctx);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->message,
            "Unable to upload changes to %@ %d %s %n %1$@ due to insufficient permissions. Your changes have "
            "been saved "
            "as a copy. Move this copy to a folder that you own to upload it to Kiv.");
  // The count is sent as plain digits, and the message must show it grouped, "12345" as "12,345".
  auto bulk = makeQueuedPrompt(
      30, {{"folder_name", "Photos"}, {"file_count", "12345"}, {"unique_item_id", "9"}}, 2, ctx);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->message,
            "You deleted 'Photos' with 12,345 items. Due to the large volume of items this delete will take "
            "several "
            "hours to sync to Kiv. Do you want to continue?");
  // Each value is a different letter, so two swapped keys would show in the message. The id "g"
  // must not appear in it, as it serves only for the key.
  auto move = makeQueuedPrompt(38,
                               {{"moved_item", "a"},
                                {"destination_folder", "b"},
                                {"previous_owner_name", "c"},
                                {"previous_owner_email", "d"},
                                {"new_owner_name", "e"},
                                {"new_owner_email", "f"},
                                {"unique_item_id", "g"}},
                               3, ctx);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->message,
            "You moved 'a' to 'b'. This will transfer ownership from c (d) to e (f) and remove access for "
            "some or all "
            "collaborators.\n\nDo you want to continue?");
  auto runaway = makeQueuedPrompt(15, {{"name", "grabber"}}, 4, ctx);
  ASSERT_TRUE(runaway);
  // rfind with position 0 can match only at the very start, which makes this a test of how the
  // message begins without repeating the whole text.
  EXPECT_EQ(runaway->message.rfind(
                "grabber is downloading a large amount of files from Kiv Drive to your system.  ", 0),
            0u);
  // Leaves out unique_item_id on purpose or not, the prompt is still built; a refused move needs
  // only the name and the policy.
  auto policy = makeQueuedPrompt(6, {{"name", "x"}, {"policytype", "SHIELD_MALICIOUS_CONTENT"}}, 5, ctx);
  ASSERT_TRUE(policy);
  EXPECT_EQ(
      policy->message,
      "x is a malicious file and can't be moved.\u00A0To move the file back to its original location, please "
      "close the file.");

  auto ax = makeQueuedPrompt(45, {}, 6, ctx);
  // Checks the request and its buttons together, since the next line indexes the list.
  ASSERT_TRUE(ax && ax->buttons);
  EXPECT_EQ((*ax->buttons)[0].action,
            (PromptButtonAction{"https://support.example/hc/articles/360043697474", 1}));

  // A copy, so that the callback is set for this one request and ctx stays without it.
  auto volumeCtx = ctx;
  volumeCtx.selectConfiguredVolume = [] { return std::optional<std::string>("Backup Disk"); };
  auto moved = makeQueuedPrompt(39, {}, 7, volumeCtx);
  ASSERT_TRUE(moved);
  // The counterpart of the type 39 row in the table above, where no callback is set and the title
  // falls back to "the new location".
  EXPECT_EQ(moved->title, "Kiv folder is now at Backup Disk.");
  EXPECT_EQ(moved->message, "");
}

TEST(PromptCatalogue, DataThatIsMissingOrUnknownDropsThePromptWithItsLogLine) {
  Logged logged;
  // Each row lacks one thing or holds one wrong value, paired with the line that must be logged.
  // Two of the type 30 rows have a bad count and no id either, and the line expected is the one
  // about the count.
  const struct Case {
    std::int32_t type;
    PromptData data;
    std::string log;
  } cases[] = {
      {1, {}, "Missing or invalid name"},
      {6, {{"name", "a"}}, "Missing or invalid parameters"},
      {6,
       {{"name", "a"}, {"policytype", "shield_classification"}},
       "Unknown policy type shield_classification"},
      {15, {}, "Missing name in Runaway Process Prompt"},
      {21, {}, "Missing or invalid parameters"},
      {28, {{"name", "a"}}, "Missing data, ignoring"},
      {29, {}, "Missing or invalid parameters: 'context'"},
      {29, {{"context", "generic"}}, "Unknown parameter 'context': generic"},
      {30, {{"folder_name", "f"}}, "Missing or invalid parameters: 'file_count'"},
      {30, {{"folder_name", "f"}, {"file_count", "12a"}}, "Invalid parameter: 'file_count'"},
      {30, {{"folder_name", "f"}, {"file_count", "twelve"}}, "Invalid parameter: 'file_count'"},
      {30, {{"folder_name", "f"}, {"file_count", "5"}}, "Missing or invalid parameters: 'unique_item_id'"},
      {31, {{"moved_folder", "m"}}, "Missing or invalid parameters: 'destination_folder'"},
      {35,
       {{"moved_item", "a"},
        {"destination_folder", "b"},
        {"previous_owner_name", "c"},
        {"unique_item_id", "9"}},
       "Missing or invalid parameters: 'previous_owner_email'"},
      {40,
       {{"name", "n"}, {"item_type", "file"}},
       "Missing or invalid parameters: 'multiple_items_selected'"},
      {42, {}, "Missing parameter: 'failure_reason'"},
      {42, {{"failure_reason", "SERVER"}}, "Invalid failure_reason: 'SERVER'"},
      {48, {}, "Missing or invalid parameters: 'app_display_name'"},
      {49, {{"file_name", "f"}}, "Missing or invalid parameters: 'unique_item_id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ": " + c.log);
    // Several rows expect the same text, types 6 and 21 for example. Without clearing, a line left
    // by an earlier row could satisfy a later one that logged nothing.
    logged.clear();
    EXPECT_FALSE(makeQueuedPrompt(c.type, c.data, 1, context()));
    EXPECT_TRUE(logged.has(c.log));
  }

  // An item type without its item still comes, with the empty key.
  logged.clear();
  // Type 1 uses the id only for its key, so a missing id is logged but does not cost the user the
  // message. Type 49 in the table above requires the id and is dropped without it.
  const auto request = makeQueuedPrompt(1, {{"name", "a"}}, 1, context());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->debounceId, "");
  EXPECT_TRUE(logged.has("Invalid or missing unique_item_id"));
}

// The 64-bit cases stand in pairs at both ends, the last value that fits and the first that does
// not, because that is where the overflow checks of the parser decide.
TEST(PromptCatalogue, IntegersAreWholeDecimalNumbersThatFit) {
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases64[] = {
      {"12345", 12345},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775807", max64},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", min64},
      {"-9223372036854775809", std::nullopt},
  };
  // Uses the full 64-bit range, so a refusal here comes from the text's form or from the overflow
  // check, not from the caller's limits.
  for (const auto& c : cases64) {
    EXPECT_EQ(parsePromptInteger(c.text, min64, max64), c.value) << c.text;
  }
  EXPECT_EQ(parsePromptInteger("2147483647", INT32_MIN, INT32_MAX), 2147483647);
  // This number fits 64 bits and passes the digit loop, so only the final comparison with the
  // caller's range can refuse it.
  EXPECT_EQ(parsePromptInteger("2147483648", INT32_MIN, INT32_MAX), std::nullopt);

  EXPECT_EQ(groupedNumber(0), "0");
  // 999 and 1000 lie on either side of the first comma.
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(1000), "1,000");
  EXPECT_EQ(groupedNumber(12345), "12,345");
  // Seven digits give commas after the first and the fourth, and the sign must not be counted
  // among them.
  EXPECT_EQ(groupedNumber(-1234567), "-1,234,567");
  // The smallest 64-bit value cannot be negated as a signed number, so this covers the unsigned
  // way of taking the magnitude.
  EXPECT_EQ(groupedNumber(min64), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace kiv::ui
