/*
 * Turns a prompt's type number and its key/value data into the alert request the prompt queue
 * shows. promptWay sorts the types by how they are presented, and makeQueuedPrompt builds a
 * request only for those it marks queuedAlert. describe then picks the texts, buttons and window
 * identifier for the type, and drops the prompt with a logged reason when needed data is absent or
 * unknown. Only after that are the de-duplication key, name and ids filled in, so a dropped prompt
 * never gets that far. The two number functions at the end stand on their own and keep no state.
 */
#include "ui/Notifications/promptcatalogue.h"

#include <limits>
#include <set>
#include <vector>

#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_constants.h"
#include "sync_ui_types.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/promptcatalogue_texts.h"

namespace kiv::ui {

using uiipc::PromptType;

namespace {

// Handed to localizedString as the comment argument beside the UPDATE_REQUIRED title; the text for
// the user is the other argument.
constexpr const char* kUpdateRequiredTitleComment =
    "The title for a modal alert displayed when Kiv Drive receives a kivdrive:// request it cannot act on, "
    "for example "
    "one with unrecognised parameters or for an action this version does not support.";
constexpr const char* kUpdateRequiredMessageComment =
    "The message body for a modal alert displayed when Kiv Drive receives a kivdrive:// request it cannot "
    "act on, for "
    "example one with unrecognised parameters or for an action this version does not support.";

// The types whose key names the item ("<type>_<unique_item_id>").
bool keyedByItem(std::int32_t type) {
  // A listed type gets a de-duplication key from its unique_item_id, and an unlisted one keeps the
  // request's default key. The numbers must stay in step with PromptType: a new type about one
  // item needs its number here, or its prompts carry no item in their key. The set is built once,
  // on the first call, and only read afterwards.
  static const std::set<std::int32_t> types{1, 2, 3, 4, 5, 6, 7, 30, 31, 35, 36, 37, 38, 42, 49};
  return types.count(type) != 0;
}

// Fills title, message, buttons, window identifier and suppression title of `request`; false
// when the prompt is dropped (logged).
bool describe(std::int32_t type, const PromptData& data, const PromptCatalogueContext& context,
              PromptRequest& request) {
  // The switch runs over a plain integer, so the compiler does not point out a PromptType without
  // a case; such a type ends in the default branch, which logs and drops it. When a case returns
  // false, makeQueuedPrompt throws the request away, so a half-filled one does no harm.
  switch (type) {
    case PromptType::READ_ONLY_EDIT_SAVED_AS_COPY:
    case PromptType::READ_ONLY_EDIT_CLOSE_FILE:
    case PromptType::MOVE_DENIED_CLOSE_FILE:
    case PromptType::RENAME_DENIED_CLOSE_FILE:
    case PromptType::MOVE_DENIED_RECOVER_BY_COPY: {
      // requiredValues gives the values in the order of the keys asked for, so index 0 is the
      // name. The last argument makes the line logged when a value is missing; fixedText logs the
      // same sentence whichever key is absent, while missingOrInvalid names the key.
      const auto name = requiredValues(data, {"name"}, fixedText("Missing or invalid name"));
      if (!name) {
        return false;
      }
      // The five refusals share one layout and differ only in wording, which is looked up by type.
      // The item's name is passed as a value and not joined into the format, so a name containing
      // "%@" comes out as it is.
      const auto& texts = refusalTexts(type);
      request.title = localizedString(texts.title.text, texts.title.comment);
      request.message = localizedFormat(texts.message.text, texts.message.comment, {(*name)[0]});
      return true;
    }
    case PromptType::MOVE_FORBIDDEN_BY_POLICY_CLOSE_FILE:
    case PromptType::MOVE_FORBIDDEN_BY_POLICY_PARENT_DELETED: {
      const auto values =
          requiredValues(data, {"name", "policytype"}, fixedText("Missing or invalid parameters"));
      if (!values) {
        return false;
      }
      const auto& constants = uiipc::g_sync_ui_constants;
      const std::string& policy = (*values)[1];
      // The -1 never reaches policyTexts: each known policy sets an index from 0 to 2, and the
      // last branch returns. The comparison is exact, so "SHIELD_CLASSIFICATION" is index 0 while
      // "shield_classification" is refused.
      int policyIndex = -1;
      if (policy == constants.ShieldClassificationPolicy) {
        policyIndex = 0;
      } else if (policy == constants.ShieldMaliciousContentPolicy) {
        policyIndex = 1;
      } else if (policy == constants.UnknownPolicy) {
        // UnknownPolicy is a value the sync application may send, with wording of its own. It
        // differs from a policy text that matches none of the constants, which drops the prompt
        // below.
        policyIndex = 2;
      } else {
        LUM_LOG_ERROR << "Unknown policy type " << kiv::logging::LogValue{policy};
        return false;
      }
      const auto texts = policyTexts(type, policyIndex);
      request.title = localizedString(texts.title.text, texts.title.comment);
      request.message = localizedFormat(texts.message.text, texts.message.comment, {(*values)[0]});
      return true;
    }
    case PromptType::LOGIN_EXPIRED:
      request.title = localizedString(
          "Login Has Expired",
          "The title for a modal alert box that displayed when we are being logged out remotely.");
      request.message = localizedFormat(
          "You are no longer logged in. %@ will now quit.\n\nPlease restart the app and login again.",
          "The message body for a modal alert when we are being logged out remotely.  %@ is replaced with "
          "the "
          "application name.",
          {context.appDisplayName});
      return true;
    case PromptType::DEVICE_LIMIT_EXCEEDED:
      request.title = localizedString(
          "Login Failed",
          "The title for a modal alert box that displayed when login is refused due to device limit.");
      request.message = localizedString(
          "You cannot log in from this device because you have exceeded the number of allowed devices. "
          "Contact your "
          "administrator to increase your device limit.",
          "The message body for a modal alert when login is refused due to the device limit.");
      return true;
    case PromptType::KEYCHAIN_ACCESS_FAILED:
      request.title =
          localizedString("Unable to log in",
                          "The title for a modal alert displayed when the app fails to log into Kiv due "
                          "to lack of access to the Keychain");
      // The message holds two placeholders and the values are used in order, one for each, so the
      // name is passed twice. With a single value the second "%@" would have nothing to replace
      // it.
      request.message = localizedFormat(
          "%@ was unable to access the Keychain to securely store your login details. Please ensure %@ has "
          "access to "
          "the Keychain and log in again.",
          "The message body for a modal alert telling the user that Drive was unable to access the Keychain. "
          "%@ will "
          "be replaced with product name, usually 'Kiv'.",
          {context.appDisplayName, context.appDisplayName});
      return true;
    case PromptType::RUNAWAY_PROCESS: {
      // The name is needed twice, in the message and as the answer of the first button, so the
      // prompt cannot be shown without it.
      const auto name = requiredValues(data, {"name"}, fixedText("Missing name in Runaway Process Prompt"));
      if (!name) {
        return false;
      }
      request.title = localizedString(kRunawayTitle.text, kRunawayTitle.comment);
      request.message = localizedFormat(kRunawayMessage.text, kRunawayMessage.comment,
                                        {(*name)[0], context.appDisplayName});
      // The process name itself answers "block"; the empty name answers "ignore".
      request.buttons = std::vector<PromptButton>{
          {localizedString("Block Process",
                           "Button on modal that is used to acknowledge a user wants to deny a "
                           "process access to Kiv Drive"),
           (*name)[0], std::nullopt, std::nullopt},
          {localizedString("Ignore",
                           "Button on modal that is used to acknowledge a user wants to continue to allow "
                           "a process access to Kiv Drive"),
           "", std::nullopt, std::nullopt}};
      return true;
    }
    case PromptType::USERNAME_REASSIGNED_LOGOUT:
    case PromptType::SWITCH_ACCOUNT_LOGOUT: {
      const auto username = requiredValues(data, {"username"}, fixedText("Missing or invalid parameters"));
      if (!username) {
        return false;
      }
      request.title =
          localizedString("Logout Required",
                          "The title for a modal alert box that displayed when the user ID has changed "
                          "and a logout is required to continue.");
      // Both types share the title and the need for a username, but not the choices. A reassigned
      // username offers "quit" and "logout", with no way to carry on; switching accounts offers
      // "logout" and "cancel". The second field of each button is the answer sent back, and it
      // stays untranslated whatever the button's title says.
      if (type == PromptType::USERNAME_REASSIGNED_LOGOUT) {
        request.message = localizedFormat(
            "The username %@ has been assigned to a new account. You will need to log out of the old account "
            "to "
            "continue.\n\nLogging out will delete all unsynced files from the old account on this device.",
            "The message body for a modal alert when the user ID has changed and a logout is required to "
            "continue.",
            {(*username)[0]});
        request.buttons =
            std::vector<PromptButton>{{LocalizedStrings::quit(), "quit", std::nullopt, std::nullopt},
                                      {LocalizedStrings::logout(), "logout", std::nullopt, std::nullopt}};
      } else {
        request.message = localizedFormat(
            "Logging into a different account requires first logging out of your current account: "
            "%@\n\nLogging "
            "out will delete all unsynced files for that account on this device.",
            "The message body for a modal alert when the user ID and login has changed and a logout is "
            "required to "
            "continue.",
            {(*username)[0]});
        request.buttons =
            std::vector<PromptButton>{{LocalizedStrings::logout(), "logout", std::nullopt, std::nullopt},
                                      {LocalizedStrings::cancel(), "cancel", std::nullopt, std::nullopt}};
      }
      return true;
    }
    case PromptType::IGNORED_ITEM:
      request.title = localizedString("Cannot Sync (Ignored Item)",
                                      "The title for a modal alert displayed when user executed Ignored Item "
                                      "command from FPE context menu.");
      request.message = localizedString(
          "This file type cannot be synced to Kiv since it's temporary in nature or is an unsupported file "
          "type.",
          "The message body for a modal alert telling user that the chosen item is ignored and will not be "
          "synced.");
      return true;
    case PromptType::SEND_TO_SIGN_FAILED: {
      const auto values = requiredValues(data, {"errorcode", "name"}, fixedText("Missing data, ignoring"));
      if (!values) {
        return false;
      }
      // An error code without a text of its own does not drop the prompt: "NO_SUCH_CODE" gets the
      // general text and the window "PromptSendToKivSignFailedWindow", while "ITEM_DELETED" has
      // its own window. Only a missing code or name drops it.
      const auto& texts = sendToSignTexts((*values)[0]);
      request.title = localizedString(
          "Sending file to Kiv Sign failed",
          "The title for a modal alert box that is displayed when Send to Kiv Sign request failed.");
      request.message = localizedFormat(texts.message.text, texts.message.comment, {(*values)[1]});
      request.accessibilityIdentifier = texts.windowId;
      return true;
    }
    case PromptType::OPEN_URL_FAILED:
      // The wording follows the data's "context": "EXTERNAL_BROWSER_LOGIN" is titled "Login
      // Failed" and "GENERIC" is titled "Failed to open URL". An unknown context, such as
      // "generic" in lower case, drops the prompt.
      return describeOpenUrlFailed(data, request);
    case PromptType::CONFIRM_BULK_DELETE:
    case PromptType::CONFIRM_BULK_MOVE:
      // The file count arrives as text and must be a whole number. "12345" is shown as "12,345"
      // and "+3" is accepted, but "12a" drops the prompt.
      return describeBulkChange(type, data, request);
    case PromptType::CONFIRM_MOVE_EXTERNAL:
    case PromptType::CONFIRM_MOVE_TRANSFER_OWNERSHIP:
    case PromptType::CONFIRM_MOVE_REMOVE_COLLABORATORS:
    case PromptType::CONFIRM_MOVE_CHANGE_OWNER: {
      // Each of the four move types brings its own list of keys, in the order in which its message
      // uses the values. Changing the order of the keys changes what the user reads, and the
      // item's id has to stay last because the message is filled with everything before it.
      const auto& texts = moveConfirmationTexts(type);
      // The id is among the required keys, so a move confirmation without it is dropped here. The
      // refusal prompts above do not ask for it and are still shown when it is missing.
      const auto values = requiredValues(data, texts.keys, &missingOrInvalid);
      if (!values) {
        return false;
      }
      request.title =
          localizedString("Confirm Move",
                          "The title of the prompt displayed when the user tries to move an item and the "
                          "operation requires confirmation.");
      // The last key, the item's id, is not shown.
      request.message = localizedFormat(texts.message.text, texts.message.comment,
                                        std::vector<std::string>(values->begin(), values->end() - 1));
      request.buttons = moveConfirmation();
      request.accessibilityIdentifier = texts.windowId;
      return true;
    }
    case PromptType::CHANGING_KIV_MOUNT_VOLUME_SUCCEEDED: {
      // Building this request has an effect outside it: the callback makes the configured volume
      // the selected one, so it should run once for each prompt. The callback may be unset, and
      // calling an empty std::function would throw, hence the test before the call.
      const auto volume = context.selectConfiguredVolume ? context.selectConfiguredVolume() : std::nullopt;
      if (volume) {
        request.title = localizedFormat("%@ folder is now at %@.",
                                        "Alert the user that we have sucessfully switched volumes",
                                        {context.companyName, *volume});
      } else {
        // An unknown volume does not drop the prompt, since the folder has moved either way. The
        // title then speaks of "the new location" in place of the volume's name.
        LUM_LOG_WARNING << "Unable to determine the name of the current mount volume for "
                           "CHANGING_KIV_MOUNT_VOLUME_SUCCEEDED";
        request.title = localizedFormat("%@ folder is now at the new location.",
                                        "Alert the user that we have sucessfully switched volumes",
                                        {context.companyName});
      }
      request.message = localizedFormat("", "Not including a prompt message", {});
      request.accessibilityIdentifier = "PromptChangeKivLocationSuccessfulWindow";
      return true;
    }
    case PromptType::HIDE_OFFLINE_ITEM_WARNING:
      return describeHideOfflineItem(data, request);
    // The "failure_reason" decides the buttons as well as the texts. "SERVER_ERROR" and
    // "NETWORK_UNAVAILABLE" offer "retry" and "cancel", "ITEM_NOT_AVAILABLE" leaves the queue's
    // default button, and an unlisted reason such as "SERVER" drops the prompt.
    case PromptType::SHARE_FAILED:
      return describeShareFailed(data, context, request);
    case PromptType::AX_CENTER_UNSUPPORTED:
      request.title = localizedString("Update required",
                                      "The title of the prompt displayed when ZE Zizadi is unsupported on "
                                      "the current Kiv Drive version.");
      request.message = localizedString(
          "This version of Kiv Drive no longer supports this feature. To continue, update Kiv Drive to the "
          "latest "
          "version or contact your administrator.",
          "The message body of the prompt displayed when ZE Zizadi is unsupported on the current Kiv Drive "
          "version.");
      // The first button carries an action as well as an answer: the page to open, made by
      // appending a path to supportSite. The path starts with "/", so a supportSite ending in one
      // would give a doubled slash.
      request.buttons = std::vector<PromptButton>{
          {localizedString("Learn how to update",
                           "The primary button title for opening Kiv Drive update guidance "
                           "from the ZE Zizadi unsupported prompt."),
           "learn_how_to_update", "PromptLearnMoreButton",
           PromptButtonAction{context.supportSite + "/hc/articles/360043697474",
                              uiipc::OpenUrlActionType::GENERIC}},
          {LocalizedStrings::close(), "cancel", "PromptCancelButton", std::nullopt}};
      request.accessibilityIdentifier = "PromptAxCenterUnsupportedWindow";
      return true;
    case PromptType::OPEN_WITH_APP_FAILED: {
      const auto app = requiredValues(data, {"app_display_name"}, &missingOrInvalid);
      if (!app) {
        return false;
      }
      request.title = localizedFormat(
          "Failed to open %@",
          "The title for a modal alert shown when opening an app from Kiv Drive fails. %@ is the app name.",
          {(*app)[0]});
      request.message = localizedFormat(
          "%@ couldn't be opened from Kiv Drive. Please make sure %@ is installed and try again.",
          "The message body for a modal alert shown when opening an app from Kiv Drive fails. Both %@ "
          "placeholders are "
          "the app name.",
          {(*app)[0], (*app)[0]});
      request.accessibilityIdentifier = "PromptOpenWithAppFailedWindow";
      return true;
    }
    case PromptType::CONFIRM_LARGE_FILE_UPLOAD: {
      // The id is not part of the message; it is required here so that the request can always be
      // given its item key afterwards. For file "big.iso" with id "9" that key is "49_9".
      const auto values = requiredValues(data, {"file_name", "unique_item_id"}, &missingOrInvalid);
      if (!values) {
        return false;
      }
      request.title =
          localizedString("Confirm Large File Upload",
                          "The title of the prompt displayed when the user tries to upload a large file.");
      // The first placeholder takes the file's name and the second the company's name, which
      // stands for the service, not the application's display name.
      request.message = localizedFormat(
          "You are about to upload '%@' to %@. Uploading large files could incur storage costs for your "
          "organization. "
          "Please confirm to continue with this upload.",
          "The message body of the prompt displayed when the user tries to upload a large file. First %@ is "
          "the file "
          "name; second %@ is the service name.",
          {(*values)[0], context.companyName});
      request.buttons = confirmOrCancel();
      request.accessibilityIdentifier = "PromptLargeFileUploadWindow";
      return true;
    }
    case PromptType::ACCOUNT_MISMATCH:
      request.title =
          localizedString("Can\u2019t open this item",
                          "The title for a modal alert displayed when an Open in Drive request targets an "
                          "account other than the one signed in to Kiv Drive.");
      request.message = localizedString(
          "You\u2019re signed in to Kiv Drive with a different account. Sign in with the same account "
          "you\u2019re "
          "using on Kiv, then try again.",
          "The message body for a modal alert displayed when an Open in Drive request targets an account "
          "other than "
          "the one signed in to Kiv Drive.");
      return true;
    case PromptType::UPDATE_REQUIRED:
      request.title = localizedString("Something went wrong", kUpdateRequiredTitleComment);
      request.message = localizedString(
          "Kiv Drive couldn\u2019t complete your request. Update Kiv Drive to the latest version and try "
          "again.",
          kUpdateRequiredMessageComment);
      return true;
    // Reached by a type that promptWay lets through as queuedAlert but that has no case above, for
    // example a number inside the known range that was added to neither switch.
    default:
      LUM_LOG_ERROR << "Prompt type " << type << " is not shown as a queued alert";
      return false;
  }
}

}  // namespace

// Only the types presented in some other way are listed by number. Whatever else lies from 0 to 54
// counts as a queued alert, so a new type in that range needs either a case in describe or an
// entry here.
PromptWay promptWay(std::int32_t type) {
  switch (type) {
    case 0:
    case 9:
    case 10:
    case 16:
    case 17:
    case 34:
    case 41:
      return PromptWay::windowOnMain;
    case 23:
    case 24:
    case 25:
    case 26:
    case 46:
    case 47:
    case 50:
    case 52:
    case 53:
      return PromptWay::directAnswer;
    case 44:
      return PromptWay::logOnly;
    // These numbers lie inside the known range but have no prompt. Without being listed they would
    // fall to the default branch and be taken for queued alerts.
    case 11:
    case 12:
    case 18:
    case 19:
    case 27:
    case 32:
    case 33:
    case 43:
      return PromptWay::unknown;
    default:
      // The upper bound is the highest known type. A type 55 stays unknown until the bound is
      // raised, even if describe already has a case for it.
      return type >= 0 && type <= 54 ? PromptWay::queuedAlert : PromptWay::unknown;
  }
}

std::optional<PromptRequest> makeQueuedPrompt(std::int32_t type, const PromptData& data,
                                              std::int32_t requestId, const PromptCatalogueContext& context) {
  // Refuses types that belong to another way of presentation, such as 52, as well as numbers out
  // of range, such as -1 or 55, before any of their data is looked at.
  if (promptWay(type) != PromptWay::queuedAlert) {
    LUM_LOG_ERROR << "Prompt type " << type << " is not shown as a queued alert";
    return std::nullopt;
  }
  PromptRequest request;
  // The reason has already been logged where the prompt was refused, so nothing is added here.
  if (!describe(type, data, context, request)) {
    return std::nullopt;
  }
  // The type is part of the key, so two different prompts about one item stay apart: item "9"
  // gives "1_9" for type 1 and "2_9" for type 2. A keyed type whose id is missing is logged but
  // still shown, with the key left at its default.
  if (keyedByItem(type)) {
    if (const auto item = valueOf(data, "unique_item_id")) {
      request.debounceId = std::to_string(type) + "_" + *item;
    } else {
      LUM_LOG_ERROR << "Invalid or missing unique_item_id";
    }
  }
  // Set for every type, also for those whose texts do not use it. A missing name is no error at
  // this point, because the types that need one were already refused in describe.
  request.name = valueOf(data, "name").value_or("");
  request.requestId = requestId;
  request.promptType = type;
  return request;
}

// Reads the sign, then the digits one by one, and checks the caller's range last. Spaces, decimal
// points and a second sign are refused because they are not digits; leading zeros are accepted, so
// "007" gives 7.
std::optional<std::int64_t> parsePromptInteger(const std::string& text, std::int64_t min, std::int64_t max) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    at = 1;
  }
  // Catches the empty text as well as a lone "+" or "-", which would otherwise pass through the
  // loop untouched and come out as 0.
  if (at == text.size()) {
    return std::nullopt;
  }
  // Accumulated towards the sign's side so that the most negative value fits.
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int digit = c - '0';
    if (negative) {
      // The check comes before the multiplication, since signed overflow is undefined. Division
      // rounds towards zero, which gives the exact limit here: at -922337203685477580 a digit 8
      // still fits and yields the smallest 64-bit value, while a digit 9 moves the limit to
      // -922337203685477579 and is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::nullopt;
      }
      value = value * 10 - digit;
    } else {
      // The same check towards the largest value: after 922337203685477580 a digit 7 fits exactly
      // and a digit 8 is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::nullopt;
      }
      value = value * 10 + digit;
    }
  }
  // The loop guards only the 64-bit limits; a narrower range is applied to the finished number.
  // "2147483648" gets through the loop and is refused here when max is that of a 32-bit integer.
  if (value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

std::string groupedNumber(std::int64_t value) {
  const bool negative = value < 0;
  // The subtraction is done unsigned, where it wraps by definition. Negating the smallest 64-bit
  // value as a signed number would overflow, as its magnitude has no signed counterpart.
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of digits from it to the end is a multiple of
    // three. In "12345" that holds at index 2, where three digits remain, giving "12,345"; the
    // test for i > 0 keeps "123" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  // The sign is added after grouping, so it never counts as a digit: -123 gives "-123" and not
  // "-,123".
  return negative ? "-" + out : out;
}

}  // namespace kiv::ui
