/*
 * Supplies the wording, buttons and window identifiers for user prompts. Lookup functions map a
 * prompt type or error code to constant texts, which still have to go through localization, while
 * the describe functions check the prompt's string data and write finished, localized fields into
 * a PromptRequest. A describe function validates its data before it writes, so when it returns
 * false it has logged the reason and left the request as it was. Request fields that a prompt does
 * not mention keep the value the caller gave them. The lookup tables are function-local statics,
 * built on first use and constant afterwards.
 */
#include "ui/Notifications/promptcatalogue_texts.h"

#include <limits>
#include <map>

#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// For texts without placeholders. Passes the text and its explanatory comment on together, so a
// table entry or a braced pair can be localized in one call.
std::string localized(const PromptText& text) {
  return localizedString(text.text, text.comment);
}

// Counterpart of localized() for texts containing %@. The arguments have to be listed in the order
// in which the placeholders occur in the English text, because the placeholders carry no names or
// numbers.
std::string filled(const PromptText& text, const std::vector<std::string>& arguments) {
  return localizedFormat(text.text, text.comment, arguments);
}

// Shared by the titles of refusal types 1 and 2, so that the same title text is always accompanied
// by the same comment when it is localized.
constexpr const char* kUploadFailedComment =
    "The title for a modal alert box that displayed when we are notifying the user that a recent file upload "
    "operation failed.";
// Shared by the titles of refusal types 3 and 5, which both read "Move Failed". The policy prompts
// use "Move failed" with a small f and a different comment, so the two are separate strings.
constexpr const char* kMoveFailedComment =
    "The title for a modal alert box that displayed when we are notifying the user that a recent item move "
    "operation "
    "failed.";

// Goes with both titles in policyTexts(), the plain one and the access policy one.
constexpr const char* kPolicyTitleComment =
    "The title for a modal message box notifying the user they need to take action to remedy a problem item";
// Goes with all six message bodies in policyTexts(). It promises exactly one %@, the item name, so
// a new message there has to keep to a single placeholder or bring its own comment.
constexpr const char* kPolicyMessageComment =
    "The message body for a modal message box notifying the user they need to take action to remedy a "
    "problem item. "
    "%@ will be replaced with the name of the item";

}  // namespace

// Looks a key up without inserting it and returns a copy of the value. A key that is present with
// an empty string still yields a value; nullopt means strictly that the key is absent.
std::optional<std::string> valueOf(const PromptData& data, const std::string& key) {
  const auto found = data.find(key);
  return found == data.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Collects the values for the given keys in the order of the keys, so callers can index the result
// by position: with keys {"name", "item_type"}, element 1 is the item type. It is all or nothing:
// the first absent key ends the search and gives nullopt, and a returned vector has exactly as
// many elements as there were keys.
std::optional<std::vector<std::string>> requiredValues(
    const PromptData& data, const std::vector<std::string>& keys,
    const std::function<std::string(const std::string&)>& missing) {
  std::vector<std::string> values;
  for (const auto& key : keys) {
    auto value = valueOf(data, key);
    if (!value) {
      // The caller chooses the wording through the callback, which runs just for the first absent
      // key. Further absent keys are not reported, so a log line names one problem at a time.
      LUM_LOG_ERROR << missing(key);
      return std::nullopt;
    }
    // The optional holds its own copy of the string, so moving out of it leaves the prompt data
    // unchanged.
    values.push_back(std::move(*value));
  }
  return values;
}

// Adapts a constant log message to the callback that requiredValues() expects, ignoring the key.
// The closure owns the text, so it may outlive the argument it was made from, and it returns a
// fresh copy on each call.
std::function<std::string(const std::string&)> fixedText(std::string text) {
  return [text = std::move(text)](const std::string&) { return text; };
}

// Has the signature of the callback in requiredValues(), so its address can be passed there
// directly. For the key "context" it gives: Missing or invalid parameters: 'context'.
std::string missingOrInvalid(const std::string& key) {
  return "Missing or invalid parameters: '" + key + "'";
}

// Uses the same action strings as confirmOrCancel(), "confirm" and "cancel", under different
// captions. Undo therefore reports "cancel", and code that handles the answer need not know which
// caption was shown.
std::vector<PromptButton> moveConfirmation() {
  return {{localizedString("Move", "The button title for confirming moving items to a folder"), "confirm",
           "PromptMoveButton", std::nullopt},
          {localizedString("Undo", "The button title for undoing previous action"), "cancel",
           "PromptUndoButton", std::nullopt}};
}

std::vector<PromptButton> confirmOrCancel() {
  return {{LocalizedStrings::confirm(), "confirm", "PromptOkButton", std::nullopt},
          {LocalizedStrings::cancel(), "cancel", "PromptCancelButton", std::nullopt}};
}

// Differs from confirmOrCancel() in the first action, which is "retry" rather than "confirm".
// describeShareFailed() offers this pair for server and network errors.
std::vector<PromptButton> retryOrCancel() {
  return {{LocalizedStrings::retry(), "retry", "PromptRetryButton", std::nullopt},
          {LocalizedStrings::cancel(), "cancel", "PromptCancelButton", std::nullopt}};
}

// Returns the title and message for refusal types 1 to 5. The reference points into a static
// table, so it stays valid after the call and must not be treated as a temporary copy. The texts
// are not localized yet, and each message has one %@ for the item name.
const RefusalTexts& refusalTexts(std::int32_t type) {
  // Types 1 and 2 share a title but describe different states: in 1 the copy with the user's
  // changes already exists, in 2 it is made once the file is closed. Types 3 and 4 likewise ask
  // for the file to be closed so that the move or rename can be reverted, while 5 asks the user to
  // copy the item and delete the original.
  static const std::map<std::int32_t, RefusalTexts> texts{
      {1,
       {{"File Upload failed", kUploadFailedComment},
        {"Unable to upload changes to %@ due to insufficient permissions. Your changes have been saved as a "
         "copy. "
         "Move this copy to a folder that you own to upload it to Kiv.",
         "The message body for a modal alert when we are notifying the user that the item (%@) didn't have "
         "proper "
         "permissions to be uploaded.  The remediation steps are to move the copy that we've created to a "
         "folder "
         "that is owned by the user so the upload can continue"}}},
      {2,
       {{"File Upload failed", kUploadFailedComment},
        {"Unable to upload changes to %@ due to insufficient permissions. Please close the file and your "
         "changes "
         "will be saved as a copy. Move this copy to a folder that you own to upload it to Kiv.",
         "The message body for a modal alert when we are notifying the user that the item (%@) didn't have "
         "proper "
         "permissions to be uploaded.  The remediation steps are to close the file, and then move the copy "
         "that "
         "we've created to a folder that is owned by the user so the upload can continue"}}},
      {3,
       {{"Move Failed", kMoveFailedComment},
        {"You do not have sufficient permissions to move %@. Please close the file and we will move the "
         "content to "
         "its original folder.",
         "The message body for a modal alert when we are notifying the user that the item (%@) is currently "
         "opened "
         "and we are unable to move the file back ourselves.  We want to tell the user to close the file so "
         "we can "
         "fix the failed move."}}},
      {4,
       {{"Rename Failed",
         "The title for a modal alert box that displayed when we are notifying the user that a recent item "
         "rename "
         "operation failed."},
        {"You do not have sufficient permissions to rename %@. Please close the file and the item's name "
         "will be "
         "restored.",
         "The message body for a modal alert when we are notifying the user that the item (%@) is currently "
         "opened "
         "and we are unable to rename the file back ourselves.  We want to tell the user to close the file "
         "so we can "
         "fix the failed rename."}}},
      {5,
       {{"Move Failed", kMoveFailedComment},
        {"You do not have sufficient permissions to move %@. In order to recover the moved item, copy it "
         "into a "
         "folder that you own in Kiv, then delete the moved item (marked as a problem item).",
         "The message body for a modal alert when we are notifying the user that the item (%@) doesn't have "
         "correct "
         "permissions to be moved.  The remediation steps are to copy the item into a folder the user does "
         "have "
         "permissions for and then delete the problem item."}}},
  };
  // at() throws std::out_of_range for a type that is not in the table, so callers must pass 1 to
  // 5. There is no fallback text here, unlike in sendToSignTexts().
  return texts.at(type);
}

// Picks a text by two criteria: the row depends on the prompt type, the column on the policy. The
// caller must pass a policy from 0 to 2, as it is used directly as an array index: 0 is a
// classified file, 1 a malicious file and 2 an item under an access policy. The result is returned
// by value, unlike the references from the other lookups.
PolicyTexts policyTexts(std::int32_t type, int policy) {
  // The two titles are declared before the table because its entries are copied from them during
  // initialization.
  static const PromptText kMoveFailed{"Move failed", kPolicyTitleComment};
  static const PromptText kAccessPolicy{"Move failed due to access policy", kPolicyTitleComment};
  // The no-break spaces (U+00A0) belong to the texts.
  static const PolicyTexts texts[2][3] = {
      {{kMoveFailed,
        {"%@ is a classified file and cannot be moved. To move the file back to its original location, "
         "please close "
         "the file.",
         kPolicyMessageComment}},
       {kMoveFailed,
        {"%@ is a malicious file and can't be moved.\u00A0To move the file back to its original location, "
         "please "
         "close the file.",
         kPolicyMessageComment}},
       {kAccessPolicy,
        {"%@ is protected by an access policy and cannot be moved. Please close the file and retry the "
         "problem item.",
         kPolicyMessageComment}}},
      {{kMoveFailed,
        {"%@ is a classified file and cannot be moved.\u00A0We could not move the item back to its original "
         "folder "
         "because the folder no longer exists.\u00A0Please restore the original folder in order to move the "
         "file "
         "back to the original location, or delete this file if it is not needed.",
         kPolicyMessageComment}},
       {kMoveFailed,
        {"%@ is a malicious file and can't be moved.\u00A0We could not move the item back to its original "
         "folder "
         "because the folder no longer exists.\u00A0Please restore the original folder in order to move the "
         "file "
         "back to the original location, or delete this file if it is not needed.",
         kPolicyMessageComment}},
       {kAccessPolicy,
        {"%@ is protected by an access policy and cannot be moved. We could not move the item back to its "
         "original "
         "folder because the folder no longer exists. Restore the original folder and retry the problem "
         "item, or "
         "delete this file if it is no longer needed.",
         kPolicyMessageComment}}},
  };
  // Row 0 asks the user to close the file so that it can be moved back; row 1 says that the
  // original folder no longer exists. Any type other than MOVE_FORBIDDEN_BY_POLICY_CLOSE_FILE
  // selects row 1. For example, that type with policy 1 reads texts[0][1], the malicious file that
  // goes back once closed, while another type with policy 1 reads texts[1][1].
  return texts[type == uiipc::PromptType::MOVE_FORBIDDEN_BY_POLICY_CLOSE_FILE ? 0 : 1][policy];
}

const PromptText kRunawayTitle{
    "Unusual Activity Detected",
    "The title for a modal alert box that displays when we are notifying a user that a "
    "process has been using too many resources in Kiv Drive."};
// Takes two arguments, and their order matters: first the process that is downloading, then the
// source it downloads from. Swapping them would still format but would name the wrong party as the
// one to block.
const PromptText kRunawayMessage{
    "%@ is downloading a large amount of files from %@ to your system.  We strongly recommend you Block this "
    "process "
    "to stop these downloads from filling up your hard drive and contact your admin, unless you trust this "
    "process.",
    "The message body for a modal alert box that displays when we have found a process is using too many "
    "resources in "
    "Kiv Drive, with %@ replaced by the application name. We strongly believe this to be a malicious process "
    "and so "
    "we encourage the user to block and contact their administrator. If they confidently believe that they "
    "trust the "
    "process, they can ignore it instead. First (%@) is the name of the process that was using resources."};

// Finds the message and window identifier for an error code given as a string. The match is exact
// and case-sensitive, and an unlisted code gets the general "Please try again" text, so this
// lookup has a result for every code. Each message has one %@ for the file.
const SendToSignTexts& sendToSignTexts(const std::string& errorCode) {
  static const std::map<std::string, SendToSignTexts> texts{
      {"PROBLEM_OR_HIDDEN_ITEM",
       {{"The %@ file could not be sent to Kiv Sign. This is a hidden or problem item.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed (problem "
         "of hidden "
         "item)."},
        "PromptSendToKivSignFailedProblemOrHiddenItemWindow"}},
      {"APPARENTLY_NOT_YET_SYNCED",
       {{"The %@ file could not be sent to Kiv Sign while file syncing is in progress. Try again after sync "
         "completes.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed (item not "
         "yet "
         "synced)."},
        "PromptSendToKivSignFailedNotYetSyncedWindow"}},
      {"NETWORK_COMMUNICATION_ERROR",
       {{"The %@ file could not be sent to Kiv Sign. You are not connected to the Internet.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed (network "
         "error)."},
        "PromptSendToKivSignFailedNetworkErrorWindow"}},
      {"PERMISSION_ERROR",
       {{"You do not have sufficient permissions to sign %@ file.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed "
         "(permission "
         "error)."},
        "PromptSendToKivSignFailedNotPermittedWindow"}},
      {"ITEM_DELETED",
       {{"The %@ file could not be sent to Kiv Sign. The original file has been deleted on Kiv.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed (item "
         "deleted)."},
        "PromptSendToKivSignFailedItemDeletedWindow"}},
      {"VERSION_MISMATCH",
       {{"The newer version of %@ file exists on Kiv. Please refresh the file and try again.",
         "The message for a modal alert box that is displayed when Send to Kiv Sign request failed (version "
         "mismatch)."},
        "PromptSendToKivSignFailedVersionMismatchWindow"}},
  };
  // Kept outside the map so that a reference to it can be returned in the same way as one to a
  // table entry. It also has its own window identifier, which keeps the general failure
  // distinguishable from the specific ones.
  static const SendToSignTexts other{
      {"The %@ file could not be sent to Kiv Sign. Please try again.",
       "The message for a modal alert box that is displayed when Send to Kiv Sign request failed."},
      "PromptSendToKivSignFailedWindow"};
  // Uses find() instead of at() because an unlisted code is an expected case here, not an error.
  const auto found = texts.find(errorCode);
  return found == texts.end() ? other : found->second;
}

// Gives, for types 35 to 38, the data keys a move confirmation needs, its message and its window
// identifier. Keys and message belong together: the keys stand in the order of the %@
// placeholders, so values gathered by requiredValues() line up with the text.
const MoveConfirmationTexts& moveConfirmationTexts(std::int32_t type) {
  // In each entry unique_item_id comes last and has no placeholder. Type 35 thus lists five keys
  // for four placeholders, and type 38 seven keys for six. When changing a message, change the key
  // list in the same order and leave unique_item_id at the end, otherwise names and email
  // addresses land in the wrong places.
  static const std::map<std::int32_t, MoveConfirmationTexts> texts{
      {35,
       {{"moved_item", "destination_folder", "previous_owner_name", "previous_owner_email", "unique_item_id"},
        {"You moved '%@' to '%@'. This will transfer ownership from %@ (%@) to you and remove access for "
         "some or all "
         "collaborators.\n\nDo you want to continue?",
         "The message body for a modal alert that is displayed when the user moves an item from collaborated "
         "folder "
         "owned by another user to a folder owned by the current user and other users may lose access to it. "
         "The "
         "first %@ will be replaced with the item name, the second %@ will be replaced with the new parent "
         "folder "
         "name, the third %@ will be replaced with the item's previous owner name, the fourth %@ will be "
         "replaced "
         "with the item's previous owner email."},
        "PromptMovePrivateWindow"}},
      {36,
       {{"moved_item", "destination_folder", "new_owner_name", "new_owner_email", "unique_item_id"},
        {"You moved '%@' to '%@'. This will transfer ownership to %@ (%@).\nIf you continue you may not be "
         "able to "
         "reverse this action based on the restrictions in the destination location.\n\nDo you want to "
         "continue?",
         "The message body for a modal alert that is displayed when the user moves an item to an external "
         "collaborated folder and ownership is transferred to another user. The first %@ will be replaced "
         "with the "
         "item name, the second %@ will be replaced with the new parent folder name, the third %@ will be "
         "replaced "
         "with the item's new owner name, the fourth %@ will be replaced with the item's new owner email."},
        "PromptMoveExternalWindow"}},
      {37,
       {{"moved_item", "destination_folder", "unique_item_id"},
        {"You moved '%@' to '%@'. This will remove access for all collaborators.\n\nDo you want to continue?",
         "The message body for a modal alert that is displayed when the user performs a move operation, that "
         "causes "
         "collaborators to lose access to the item being moved. The first %@ will be replaced with the item "
         "name, "
         "the second %@ will be replaced with the new parent folder name."},
        "PromptMoveAndChangeCollaboratorsWindow"}},
      {38,
       {{"moved_item", "destination_folder", "previous_owner_name", "previous_owner_email", "new_owner_name",
         "new_owner_email", "unique_item_id"},
        {"You moved '%@' to '%@'. This will transfer ownership from %@ (%@) to %@ (%@) and remove access for "
         "some or "
         "all collaborators.\n\nDo you want to continue?",
         "The message body for a modal alert that is displayed when the user performs a move operation "
         "between "
         "folders owned by different users and other users may lose access to that item. The first %@ will "
         "be "
         "replaced with the item name, the second %@ will be replaced with the new parent folder name, the "
         "third %@ "
         "will be replaced with the item's previous owner name, the fourth %@ will be replaced with the "
         "item's "
         "previous owner email, the fifth %@ will be replaced with item's new owner name, the sixth %@ will "
         "be "
         "replaced with item's new owner email"},
        "PromptMoveAndTransferOwnershipWindow"}},
  };
  // Throws std::out_of_range for a type other than 35 to 38, so the caller has to establish the
  // type first.
  return texts.at(type);
}

// Sets the title and message according to the "context" value and returns true, or returns false
// if that value is absent or unknown. Buttons and accessibility identifier are not set here, so
// those already in the request remain in effect.
bool describeOpenUrlFailed(const PromptData& data, PromptRequest& request) {
  const auto context = requiredValues(data, {"context"}, &missingOrInvalid);
  if (!context) {
    return false;
  }
  // Refers to the string inside the local optional, which lives until the function returns. The
  // index is valid because requiredValues() was given one key and succeeded.
  const std::string& value = (*context)[0];
  if (value == "EXTERNAL_BROWSER_LOGIN") {
    request.title = localizedString(
        "Login Failed", "The title of the prompt displayed when opening default browser for login failed.");
    request.message =
        localizedString("Web browser not found. Please install a web browser and try logging in again.",
                        "The message body for a prompt informing the user that no supported browser is "
                        "currently installed on their "
                        "machine for login.");
  } else if (value == "GENERIC") {
    request.title = localizedString(
        "Failed to open URL",
        "The title of the prompt displayed when opening a URL in the default browser failed.");
    request.message = localizedString("Web browser not found. Please install a web browser and try again.",
                                      "The message body for a prompt informing the user that no supported "
                                      "browser is currently installed on their "
                                      "machine.");
  } else {
    // An unrecognized context is refused rather than shown with the GENERIC wording, and the value
    // is logged so that the sender's mistake can be traced.
    LUM_LOG_ERROR << "Unknown parameter 'context': " << value;
    return false;
  }
  return true;
}

// Serves both bulk prompts. CONFIRM_BULK_DELETE selects the delete wording, and every other type
// is treated as a move, so the caller must send just the two bulk types here. All keys are checked
// in one loop before the request is written.
bool describeBulkChange(std::int32_t type, const PromptData& data, PromptRequest& request) {
  const bool deleting = type == uiipc::PromptType::CONFIRM_BULK_DELETE;
  // Each required key in order; the count must also be a number.
  const std::vector<std::string> keys =
      deleting
          ? std::vector<std::string>{"folder_name", "file_count", "unique_item_id"}
          : std::vector<std::string>{"destination_folder", "moved_folder", "file_count", "unique_item_id"};
  // Values are stored by name because the move message needs them in another order than they are
  // checked: destination_folder is checked first but fills the last placeholder. The formatted
  // count is held separately.
  std::map<std::string, std::string> values;
  std::string count;
  for (const auto& key : keys) {
    const auto value = valueOf(data, key);
    if (!value) {
      LUM_LOG_ERROR << missingOrInvalid(key);
      return false;
    }
    // The number is checked inside the loop, so errors surface in key order: if file_count is
    // malformed and unique_item_id is absent, the log reports the count. The bounds span the whole
    // int64 range and so add no narrower limit on the count.
    if (key == "file_count") {
      const auto number = parsePromptInteger(*value, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
      if (!number) {
        LUM_LOG_ERROR << "Invalid parameter: 'file_count'";
        return false;
      }
      // The message shows this formatted form; the raw text of file_count is stored in the map as
      // well but is not used for display.
      count = groupedNumber(*number);
    }
    values[key] = *value;
  }
  // From here on every key of the chosen list is known to be in the map, so the operator[] lookups
  // below find existing entries and do not insert empty ones. unique_item_id was required but does
  // not appear in either message.
  if (deleting) {
    request.title = localizedString("Confirm Bulk Delete",
                                    "The title of the prompt displayed when the user tries to delete a "
                                    "folder with large amount of files.");
    request.message = filled({"You deleted '%@' with %@ items. Due to the large volume of items this delete "
                              "will take several hours to "
                              "sync to Kiv. Do you want to continue?",
                              "The message body for a modal alert telling the user that the deleted folder "
                              "is too large and will require a "
                              "considerable amount of time to sync to Kiv."},
                             {values["folder_name"], count});
    // Same structure as moveConfirmation(), with Delete in place of Move. The actions are again
    // "confirm" and "cancel", so both bulk prompts can be answered in the same way.
    request.buttons = std::vector<PromptButton>{
        {localizedString("Delete", "The button title for confirming the deletion of a folder"), "confirm",
         "PromptDeleteButton", std::nullopt},
        {localizedString("Undo", "The button title for undoing previous action"), "cancel",
         "PromptUndoButton", std::nullopt}};
    request.accessibilityIdentifier = "PromptDeleteWindow";
  } else {
    request.title = localizedString("Confirm Bulk Move",
                                    "The title of the prompt displayed when the user tries to move a large "
                                    "amount of files into a folder.");
    // The arguments follow the sentence, not the key list. With moved_folder "Photos" and
    // destination_folder "Archive", the text reads: You moved 'Photos' with (count) items to the
    // 'Archive'.
    request.message = filled({"You moved '%@' with %@ items to the '%@'. Due to the large volume of items "
                              "this will take several hours to "
                              "sync to Kiv. Do you want to continue?",
                              "The message body for a modal alert telling the user that the number of moved "
                              "items is too large and will "
                              "require a considerable amount of time to sync to Kiv."},
                             {values["moved_folder"], count, values["destination_folder"]});
    request.buttons = moveConfirmation();
    request.accessibilityIdentifier = "PromptMoveWindow";
  }
  return true;
}

// Builds the warning shown before hiding items that are marked for offline access. There are three
// wordings, for several items, one folder and one file, while the buttons, checkbox and identifier
// are the same for all of them.
bool describeHideOfflineItem(const PromptData& data, PromptRequest& request) {
  // All three keys are required even when several items are selected and neither name nor
  // item_type is shown. The positions used below follow this list: 0 is the name, 1 the item type,
  // 2 the multiple selection flag.
  const auto values =
      requiredValues(data, {"name", "item_type", "multiple_items_selected"}, &missingOrInvalid);
  if (!values) {
    return false;
  }
  // Just the exact string "true" selects the wording for several items. Any other value, such as
  // "True" or "1", leads to the wording for a single item.
  if ((*values)[2] == "true") {
    request.title = localizedFormat("Hide Items",
                                    "The title of the prompt displayed when the user tries to hide multiple "
                                    "items and some are marked for offline.",
                                    {});
    request.message =
        localized({"The selected items will be hidden on this device. To restore them, right-click on the "
                   "main Kiv folder and "
                   "open \"Preferences\".\n\nSome items you chose to hide are currently marked for offline "
                   "access. If you hide "
                   "them, they will continue to be available offline despite being hidden.",
                   "The message body for a modal alert that is displayed when the user tries to hide items "
                   "that are marked for "
                   "offline. Informs the user that the items will be hidden and that they need to open the "
                   "preferences window "
                   "to restore them. Also informs the user that some of the items being hidden are marked "
                   "for offline and that "
                   "if they continue, the items will remain locally available offline even though they are "
                   "locally hidden "
                   "from view in Finder."});
  } else {
    request.title =
        localizedFormat("Hide '%@'",
                        "The title of the prompt displayed when the user tries to hide an item that is "
                        "marked for offline. The %@ will be replaced with the name of the item.",
                        {(*values)[0]});
    // The exact value "folder" selects the folder text; every other item type gets the file text
    // and is not reported as an error.
    if ((*values)[1] == "folder") {
      request.message =
          localized({"This folder will be hidden on this device. To restore it, right-click on the main Kiv "
                     "folder and open "
                     "\"Preferences\".\n\nThe folder you chose to hide is currently marked for offline "
                     "access. If you hide it, "
                     "it will continue to be available offline despite being hidden.",
                     "The message body for a modal alert that is displayed when the user tries to hide a "
                     "folder that is marked "
                     "for offline. Informs the user that the folder will be hidden and that they need to "
                     "open the preferences "
                     "window to restore it. Also informs the user that the folder being hidden is marked for "
                     "offline and that "
                     "if they continue, it will remain locally available offline even though it is locally "
                     "hidden from view in "
                     "Finder."});
    } else {
      request.message =
          localized({"This file will be hidden on this device. To restore it, right-click on the main Kiv "
                     "folder and open "
                     "\"Preferences\".\n\nThe file you chose to hide is currently marked for offline access. "
                     "If you hide it, it "
                     "will continue to be available offline despite being hidden.",
                     "The message body for a modal alert that is displayed when the user tries to hide a "
                     "file that is marked "
                     "for offline. Informs the user that the file will be hidden and that they need to open "
                     "the preferences "
                     "window to restore it. Also informs the user that the file being hidden is marked for "
                     "offline and that if "
                     "they continue, it will remain locally available offline even though it is locally "
                     "hidden from view in "
                     "Finder."});
    }
  }
  // Starts from the usual confirm and cancel pair and appends a third button, so the first two
  // keep their usual order. Its separate action, "preferences", lets the answer be told apart from
  // confirming or cancelling.
  auto buttons = confirmOrCancel();
  buttons.push_back(
      {localizedString("Open Preferences", "The button title for opening the preferences window"),
       "preferences", "PromptHideUnhideMFOItemWarningPreferencesButton", std::nullopt});
  request.buttons = std::move(buttons);
  request.suppressionCheckboxTitle = LocalizedStrings::dontAskAgain();
  request.accessibilityIdentifier = "PromptHideUnhideMFOItemWarningWindow";
  return true;
}

// Turns a failure_reason string into a title, a message and, for errors that may pass, retry
// buttons. The context supplies the product name for the texts with %@. Item-not-available and
// unexpected errors set no buttons, so the request keeps those it came with.
bool describeShareFailed(const PromptData& data, const PromptCatalogueContext& context,
                         PromptRequest& request) {
  const auto reason =
      requiredValues(data, {"failure_reason"}, fixedText("Missing parameter: 'failure_reason'"));
  if (!reason) {
    return false;
  }
  // Translates names into the integer constants that the switch below can work on, and doubles as
  // the list of accepted reasons. A new reason needs an entry here; without its own case in the
  // switch it would then show the general "Sharing Failed" text.
  static const std::map<std::string, int> reasons{
      {"SERVER_ERROR", uiipc::ShareFailureReason::SERVER_ERROR},
      {"NETWORK_UNAVAILABLE", uiipc::ShareFailureReason::NETWORK_UNAVAILABLE},
      {"ITEM_NOT_AVAILABLE", uiipc::ShareFailureReason::ITEM_NOT_AVAILABLE},
      {"UNEXPECTED_ERROR", uiipc::ShareFailureReason::UNEXPECTED_ERROR},
  };
  const std::string& name = (*reason)[0];
  const auto found = reasons.find(name);
  // Unknown names end here and never reach the default case of the switch. The general error text
  // is therefore shown for the explicit name UNEXPECTED_ERROR, not for a misspelt reason.
  if (found == reasons.end()) {
    LUM_LOG_ERROR << "Invalid failure_reason: '" << name << "'";
    return false;
  }
  // Logged after the check, so the name written here is one of the four in the table.
  LUM_LOG_INFO << "SHARE_FAILED prompt: failure_reason=" << name;
  switch (found->second) {
    case uiipc::ShareFailureReason::SERVER_ERROR:
      request.title = localizedString("Can't Load Content",
                                      "The message title for a prompt informing the user that share dialog "
                                      "cannot be opened due to server error.");
      request.message =
          localizedString("Content failed to load due to a server error. Please try again in a moment.",
                          "The message body for a prompt informing the user that share dialog cannot be "
                          "opened due to server error.");
      request.buttons = retryOrCancel();
      break;
    case uiipc::ShareFailureReason::NETWORK_UNAVAILABLE:
      request.title = localizedFormat("%@ is offline",
                                      "The message title for a prompt informing the user that share dialog "
                                      "cannot be opened while %@ is offline. "
                                      "%@ will be replaced with product name, ex. 'Kiv Drive'",
                                      {context.appDisplayName});
      request.message = localizedFormat(
          "You can't open the Share dialog while %@ is offline. Check your connection and try again.",
          "The message body for a prompt informing the user that share dialog cannot be opened while %@ is "
          "offline. "
          "%@ will be replaced with product name, ex. 'Kiv Drive'",
          {context.appDisplayName});
      request.buttons = retryOrCancel();
      break;
    // No retry is offered, unlike in the two cases above: the message attributes the failure to
    // the state of the item, not to the server or the connection.
    case uiipc::ShareFailureReason::ITEM_NOT_AVAILABLE:
      request.title = localizedString(
          "Can't open Share Dialog",
          "The message title for a prompt informing the user that item can't be opened in share dialog.");
      request.message = localizedFormat(
          "This item can't be shared because it isn't synced or is no longer available in %@.",
          "The message body for a prompt informing the user that item couldn't be opened in share dialog. %@ "
          "will be "
          "replaced with product name, ex. 'Kiv Drive'",
          {context.appDisplayName});
      break;
    // Reached by UNEXPECTED_ERROR, the one accepted reason without a case label of its own.
    default:
      request.title = localizedString(
          "Sharing Failed",
          "The message title for a prompt informing the user an unexpected error has occurred.");
      request.message = localizedString(
          "Something went wrong. Please try again in a moment.",
          "The message body for a prompt informing the user an unexpected error has occurred.");
      break;
  }
  return true;
}

}  // namespace kiv::ui
