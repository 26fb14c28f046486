// What each notification type of the sync application shows: its data keys, texts and sound, or
// the group, prepared notification or pop-over it hands the request to.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_constants.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/notificationmanager.h"
#include "ui/Notifications/notificationtexts.h"

namespace kiv::ui {

namespace {

using NT = uiipc::NotificationType;

// An argument of a simple row: a data key, or one of the product names.
enum class Arg { name, newname, count, product };

// One type whose texts need no logic beyond filling in arguments. Every key listed must be in the
// request or nothing is shown. An argument other than the product is read straight from the data,
// so a row that uses name, newname or count must also list that key. The order of the arguments is
// the order in which they are passed to the text.
struct SimpleRow {
  std::int32_t type;
  std::initializer_list<std::string_view> keys;
  std::initializer_list<Arg> titleArgs;
  std::initializer_list<Arg> bodyArgs;
  bool sound;
};

// Searched from the top by type, so a second row for the same type would never be used, nor would
// a row for a type that has its own case in dispatch. As an example, CONFLICT_RENAMED needs both
// "name" and "newname", passes nothing to its title, passes old name, new name and product to its
// body, and plays a sound.
const SimpleRow kSimpleRows[] = {
    {NT::SHARE_ERROR, {"name"}, {Arg::product}, {Arg::name, Arg::product}, false},
    {NT::ITEM_NOT_YET_UPLOADED, {"name"}, {Arg::product}, {Arg::name, Arg::product}, false},
    {NT::CONFLICT_RENAMED, {"name", "newname"}, {}, {Arg::name, Arg::newname, Arg::product}, true},
    {NT::KEYCHAIN_ACCESS_ERROR, {}, {}, {Arg::product}, true},
    {NT::OPEN_ITEM_FAILED, {"name"}, {}, {Arg::name}, true},
    {NT::OPEN_FILE_OFFLINE, {"name"}, {}, {Arg::name}, false},
    {NT::OPEN_FOLDER_OFFLINE, {"name"}, {}, {Arg::name}, false},
    {NT::LOW_DISK_SPACE_MULTIPLE, {}, {}, {}, false},
    {NT::LOW_DISK_SPACE, {"name"}, {}, {Arg::name}, false},
    {NT::RETRY_PROBLEM_ITEMS_OFFLINE, {}, {}, {}, true},
    {NT::OPEN_PERMISSION_DENIED, {"name"}, {}, {Arg::name}, true},
    {NT::SEARCH_IN_FOLDER_FAILED, {"name"}, {}, {Arg::name}, false},
    {NT::QUOTA_EXCEEDED, {}, {}, {}, false},
    {NT::GSUITE_RENAME_BLOCKED, {"name"}, {}, {Arg::name}, false},
    {NT::UNSUPPORTED_RENAME_BLOCKED, {"name"}, {}, {Arg::name}, false},
    {NT::IGNORABLE_FOLDER_RENAME_BLOCKED, {"name"}, {}, {Arg::name}, false},
    {NT::FOLDER_OFFLINE_ACCESS_DISABLED, {"name"}, {}, {Arg::name}, false},
    {NT::ITEMS_OFFLINE_ACCESS_DISABLED, {}, {}, {}, false},
    {NT::SEND_TO_SIGN_INITIATED, {"name"}, {}, {Arg::name}, false},
    {NT::HIDE_STARTED, {"name"}, {}, {Arg::name}, false},
    {NT::HIDE_COMPLETED, {"name"}, {}, {Arg::name}, false},
    {NT::HIDE_FAILED_RETRY_IN_PREFERENCES, {"name"}, {Arg::name}, {}, false},
    {NT::HIDE_FAILED_UPLOAD_PROBLEM, {"name"}, {Arg::name}, {}, false},
    {NT::HIDE_FAILED_UPLOAD_PROBLEM_MULTIPLE, {"count"}, {Arg::count}, {}, false},
    {NT::COLLABORATED_FOLDER_MOVE_BLOCKED, {"name"}, {}, {Arg::name}, false},
    {NT::OPEN_FOLDERS_FAILED, {"count"}, {}, {Arg::count}, true},
};

// The popover type of the upload-error pop-over.
constexpr std::int32_t kProblemItemPopover = 1;

// Tests presence only: an empty value counts as present, and an empty key list is always
// satisfied, which lets rows without keys through.
bool hasKeys(const NotificationData& data, std::initializer_list<std::string_view> keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return data.count(std::string(key)) > 0; });
}

// Throws std::out_of_range for an absent key, so callers check with hasKeys first. The result
// refers into the data and must not outlive it.
const std::string& value(const NotificationData& data, const std::string& key) {
  return data.at(key);
}

// Foundation's boolValue: blanks, a sign and zeros skipped, then true on Y, y, T, t or 1 to 9.
bool boolValue(std::string_view text) {
  // " -012" loses the blank, the sign and the zero and is true at the "1"; "true" and "YES" are
  // true at their first letter; "false" and "no" are false. Only one sign is skipped, so "+-1" is
  // false.
  std::size_t i = 0;
  // The cast matters because isspace is undefined for a negative char, which a non-ASCII byte can
  // be.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  while (i < text.size() && text[i] == '0') {
    ++i;
  }
  // Nothing is left after the skipping, as with "", "-" or "000".
  if (i >= text.size()) {
    return false;
  }
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The emptiness test is needed because all_of is true for an empty range. A sign or a blank makes
// the key non-decimal.
bool isDecimal(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Numeric order of decimal keys of any length: fewer significant digits first.
bool numericLess(std::string_view a, std::string_view b) {
  // "007" becomes "7" and "000" becomes empty, so zero has no significant digits and sorts before
  // every other number.
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const auto x = strip(a);
  const auto y = strip(b);
  // "9" comes before "10" because it has fewer digits; with equal lengths, text order is numeric
  // order. Keys of equal value, such as "07" and "7", are compared as written, so different keys
  // never tie. Nothing is converted to an integer, so long keys cannot overflow.
  return x.size() != y.size() ? x.size() < y.size() : (x != y ? x < y : a < b);
}

}  // namespace

// Entry for a request: the debounce table is cleaned first, whether or not this request carries a
// key, so the lookup works on the cleaned table. A request without "debounce_key" is never held
// back. The key stays in the data passed on, so handlers that walk the data have to skip it.
void NotificationManager::handleNotification(std::int32_t type, const NotificationData& data) {
  LUM_LOG_INFO << "Received showNotification for " << static_cast<NT::type>(type) << " (" << type << ")";
  cleanDebounceTable();
  if (const auto key = data.find("debounce_key"); key != data.end()) {
    if (debouncedNotification(type, key->second)) {
      LUM_LOG_INFO << "Debouncing notification " << type << " with ID "
                   << kiv::logging::LogValue{key->second};
      return;
    }
  }
  dispatch(type, data);
}

// Sends a type to its own handler, or to the table of simple rows when it has none. The handlers
// check the data keys they need themselves, since only the type is checked here.
void NotificationManager::dispatch(std::int32_t type, const NotificationData& data) {
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295 and lies above
  // the limit. LOGIN_COMPLETE serves as the highest type, so a type numbered above it is refused
  // here even if it is given a case or a row; the limit has to move with it.
  if (static_cast<std::uint32_t>(type) > NT::LOGIN_COMPLETE) {
    LUM_LOG_ERROR << "Unknown notification " << type;
    return;
  }
  switch (type) {
    // The four problem reports share one handler and differ only in the group they are counted in.
    case NT::PROBLEM_ITEMS:
      return handleProblemItemsNotification(kProblemFiles, data);
    case NT::MAC_PACKAGE_UPLOAD_PROBLEM:
      return handleProblemItemsNotification(kMacPackage, data);
    case NT::LEGACY_FUSE_PACKAGE_UPLOAD_PROBLEM:
      return handleProblemItemsNotification(kLegacyPackage, data);
    case NT::TOO_LARGE_PROBLEM:
      return handleProblemItemsNotification(kTooLarge, data);
    case NT::HIDE_FAILED:
      return handleHideFailureNotification(data);
    case NT::UNHIDE_FAILED:
      return handleUnhideFailureNotification();
    case NT::NOTE_DOCUMENT_CREATION_FAILED:
    case NT::WHITEBOARD_DOCUMENT_CREATION_FAILED:
      // Both creation failures need the same keys and differ only in the product name passed on.
      // The check comes before the reads below, which would throw on a missing key.
      if (!hasKeys(data, {"errorcode", "name"})) {
        LUM_LOG_ERROR << "Missing data, ignoring";
        return;
      }
      return showKivFileCreationFailureNotification(
          value(data, "errorcode"), type == NT::NOTE_DOCUMENT_CREATION_FAILED ? "Kiv Note" : "Kiv Riradi",
          value(data, "name"));
    case NT::FORBIDDEN_BY_ACCESS_POLICY:
      return handleForbiddenByAccessPolicy(data);
    case NT::UPDATE_SUCCESS_WITHOUT_WHATS_NEW:
      return displayUpdateSuccessAndFTUX(true, false);
    case NT::UPDATE_SUCCESS:
      return displayUpdateSuccessAndFTUX(true, true);
    case NT::SILENT_UPDATE_PENDING:
      return displaySilentUpdatePending(true);
    case NT::LOGIN_COMPLETE:
      return showLoginCompleteNotification();
    // This request goes to the pop-over queue and delivers no notification from here.
    case NT::UPLOAD_FAILURE_POPOVER:
      return routes_->queuePopover(kProblemItemPopover, data);
    case NT::LOGS_SENT:
      return deliver(names_.productName, notificationString(type, "body"), false, false, "", "", "", "",
                     false);
    case NT::LOCK_RESULT:
      return showLockResult(data);
    case NT::COPY_LINK_RESULT:
      return showCopyLinkResult(data);
    case NT::INSUFFICIENT_PERMISSIONS:
      return showInsufficientPermissions(data);
    case NT::REFRESH_RESULT:
      return showRefreshResult(data);
    case NT::INFORMATION_BARRIER_BLOCKED:
      return showInformationBarrier(data);
    case NT::HIDDEN_NAME_CONFLICT_RENAMED:
      return showHiddenNameConflict(data);
    case NT::AI_ITEMS_UNAVAILABLE:
      return showAiItemsUnavailable(data);
    case NT::HIDE_UNHIDE_FEATURE_REMINDER:
      return showFeatureReminder();
    // A type within the range that has neither a case nor a row ends in showSimple, which logs it
    // as unknown.
    default:
      showSimple(type, data);
  }
}

// Returns true once the texts have been handed to deliver, and false, with an error logged and
// nothing shown, for a type without a row or a request that lacks a key.
bool NotificationManager::showSimple(std::int32_t type, const NotificationData& data) {
  const auto row = std::find_if(std::begin(kSimpleRows), std::end(kSimpleRows),
                                [type](const SimpleRow& r) { return r.type == type; });
  if (row == std::end(kSimpleRows)) {
    LUM_LOG_ERROR << "Unknown notification " << type;
    return false;
  }
  if (!hasKeys(data, row->keys)) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return false;
  }
  // Turns a row's argument list into strings in the same order. The product name comes from the
  // configured names; the rest come from the request, whose keys were checked just above.
  const auto arguments = [&](std::initializer_list<Arg> args) {
    std::vector<std::string> out;
    for (const Arg a : args) {
      switch (a) {
        case Arg::name:
          out.push_back(value(data, "name"));
          break;
        case Arg::newname:
          out.push_back(value(data, "newname"));
          break;
        case Arg::count:
          out.push_back(value(data, "count"));
          break;
        case Arg::product:
          out.push_back(names_.productName);
          break;
      }
    }
    return out;
  };
  // Each of these failures gets a fresh identifier behind a common prefix, so two of them never
  // share one. Other simple types pass an empty identifier.
  const std::string identifier = type == NT::HIDE_FAILED_RETRY_IN_PREFERENCES
                                     ? std::string(hideUnhideFailurePrefix) + newUuidString()
                                     : std::string();
  deliver(notificationString(type, "title", arguments(row->titleArgs)),
          notificationString(type, "body", arguments(row->bodyArgs)), row->sound, false, "", "", "",
          identifier, false);
  return true;
}

// Builds the texts in two steps: the "lock" flag selects the direction, then direction and error
// code together select the text. The title starts as the general one for the direction and is
// replaced only on success, so every failure keeps it. A sound is played for success and failure
// alike.
void NotificationManager::showLockResult(const NotificationData& data) {
  if (!hasKeys(data, {"errorcode", "name", "lock"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  const bool lock = boolValue(value(data, "lock"));
  // With "lock" as "1" and "errorcode" as "SUCCESS" this gives "LOCKED_SUCCESS"; with "lock" as
  // "0" it gives "UNLOCKED_SUCCESS". The result is also the last part of the text's key for the
  // codes listed below.
  const std::string code = (lock ? "LOCKED_" : "UNLOCKED_") + value(data, "errorcode");
  // Some bodies take the name and the product, others the name alone. The branches below must pick
  // the list that suits the text they look up.
  const std::vector<std::string> nameAndProduct{value(data, "name"), names_.productName};
  const std::vector<std::string> nameOnly{value(data, "name")};
  const std::string variant = lock ? "lock" : "unlock";
  std::string title = notificationString(NT::LOCK_RESULT, "title:" + variant);
  std::string body;
  if (code == "LOCKED_SUCCESS" || code == "UNLOCKED_SUCCESS") {
    title = notificationString(NT::LOCK_RESULT, "title:" + code);
    body = notificationString(NT::LOCK_RESULT, "body:" + code, nameAndProduct);
  } else if (code == "LOCKED_NETWORK_COMMUNICATION_ERROR" || code == "UNLOCKED_NETWORK_COMMUNICATION_ERROR" ||
             code == "LOCKED_PERMISSION_ERROR" || code == "UNLOCKED_PERMISSION_ERROR") {
    // Only the body is specific to these codes.
    body = notificationString(NT::LOCK_RESULT, "body:" + code, nameAndProduct);
  } else if (code == "LOCKED_APPARENTLY_NOT_YET_SYNCED" || code == "UNLOCKED_APPARENTLY_NOT_YET_SYNCED" ||
             code == "UNLOCKED_COAUTH_SESSION_ACTIVE_ERROR") {
    // The co-authoring code is listed for unlocking only; the same error while locking falls to
    // the general body below.
    body = notificationString(NT::LOCK_RESULT, "body:" + code, nameOnly);
  } else {
    // Any other code, an empty one included, gets the general body for the direction, so a new
    // error code still produces a notification.
    body = notificationString(NT::LOCK_RESULT, "body:" + variant, nameAndProduct);
  }
  deliver(title, body, true, false, "", "", "", "", false);
}

// The default title is set first and replaced only on success. Four error codes have a body of
// their own; any other code gets the default body without a log entry. The item name is the only
// argument, and no sound is played.
void NotificationManager::showCopyLinkResult(const NotificationData& data) {
  if (!hasKeys(data, {"errorcode", "name"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  const std::string& code = value(data, "errorcode");
  const std::vector<std::string> name{value(data, "name")};
  std::string title = notificationString(NT::COPY_LINK_RESULT, "title:default");
  std::string body;
  if (code == "SUCCESS") {
    title = notificationString(NT::COPY_LINK_RESULT, "title:SUCCESS");
    body = notificationString(NT::COPY_LINK_RESULT, "body:SUCCESS", name);
  } else if (code == "INVALID_API_RESPONSE" || code == "NETWORK_COMMUNICATION_ERROR" ||
             code == "APPARENTLY_NOT_YET_SYNCED" || code == "PROBLEM_OR_HIDDEN_ITEM") {
    body = notificationString(NT::COPY_LINK_RESULT, "body:" + code, name);
  } else {
    body = notificationString(NT::COPY_LINK_RESULT, "body:default", name);
  }
  deliver(title, body, false, false, "", "", "", "", false);
}

// The kind becomes part of the text's key, so it is compared with the four known values first. An
// unknown one is logged and shows nothing, since there is no general text to fall back on. "MOVE",
// for example, leads to "title:MOVE" without arguments and "body:MOVE" with the item name.
void NotificationManager::showInsufficientPermissions(const NotificationData& data) {
  if (!hasKeys(data, {"type", "name"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  const std::string& kind = value(data, "type");
  if (kind != "MOVE" && kind != "RENAME" && kind != "DELETE" && kind != "CREATE") {
    LUM_LOG_ERROR << "Unknown type " << kiv::logging::LogValue{kind};
    return;
  }
  deliver(notificationString(NT::INSUFFICIENT_PERMISSIONS, "title:" + kind, {}),
          notificationString(NT::INSUFFICIENT_PERMISSIONS, "body:" + kind, {value(data, "name")}), true,
          false, "", "", "", "", false);
}

void NotificationManager::showRefreshResult(const NotificationData& data) {
  if (!hasKeys(data, {"errorcode", "name"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  // A copy and not a reference, because an unhandled code is replaced by "other" below.
  std::string code = value(data, "errorcode");
  const std::vector<std::string> name{value(data, "name")};
  // The replacement keeps the lookups below on known keys: an unhandled code is logged with its
  // own value and then shown with the "title:other" and "body:other" texts.
  if (code != "SUCCESS" && code != "ITEM_DELETED" && code != "NETWORK_COMMUNICATION_ERROR" &&
      code != "PENDING_OPERATION") {
    LUM_LOG_WARNING << "Refresh failed with an unhandled errorcode: " << kiv::logging::LogValue{code};
    code = "other";
  }
  // Only these two titles are given the item name; the others get an empty list. The body takes
  // the name in every case.
  const bool titleNamesItem = code == "SUCCESS" || code == "ITEM_DELETED";
  deliver(notificationString(NT::REFRESH_RESULT, "title:" + code,
                             titleNamesItem ? name : std::vector<std::string>{}),
          notificationString(NT::REFRESH_RESULT, "body:" + code, name), false, false, "", "", "", "", false);
}

// Maps the action to the text variant. Unlike a refresh or a copied link, an action without a
// mapping is only logged and shows nothing.
void NotificationManager::showInformationBarrier(const NotificationData& data) {
  if (!hasKeys(data, {"name", "action"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  const std::string& action = value(data, "action");
  std::string variant;
  if (action == "CREATE" || action == "EDIT") {
    // Creating and editing share one pair of texts. The bar is a literal part of the key,
    // "title:CREATE|EDIT", so both spellings must stay the same.
    variant = "CREATE|EDIT";
  } else if (action == "MOVE" || action == "COPY") {
    variant = action;
  } else {
    LUM_LOG_ERROR << "Action " << kiv::logging::LogValue{action}
                  << " not mapped to information barrier notification.";
    return;
  }
  deliver(notificationString(NT::INFORMATION_BARRIER_BLOCKED, "title:" + variant),
          notificationString(NT::INFORMATION_BARRIER_BLOCKED, "body:" + variant, {value(data, "name")}), true,
          false, "", "", "", "", false);
}

void NotificationManager::showHiddenNameConflict(const NotificationData& data) {
  if (!hasKeys(data, {"newname", "item_type"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  // The comparison is exact: any value but "folder", including "Folder" or an empty one, selects
  // the file texts.
  const std::string variant = value(data, "item_type") == "folder" ? "folder" : "file";
  deliver(notificationString(NT::HIDDEN_NAME_CONFLICT_RENAMED, "title:" + variant),
          notificationString(NT::HIDDEN_NAME_CONFLICT_RENAMED, "body:" + variant, {value(data, "newname")}),
          true, false, "", "", "", "", false);
}

void NotificationManager::showAiItemsUnavailable(const NotificationData& data) {
  // Key "0" must be present even if other numbered items are, which also ensures that the list
  // below has at least one entry.
  if (!hasKeys(data, {"0"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  // Only the numbered values are item names (the debounce key is not), in the order of their keys.
  std::vector<std::string_view> keys;
  // The views point at the keys inside the data, which stays unchanged until the function returns,
  // so no key is copied here.
  for (const auto& [key, _] : data) {
    if (isDecimal(key)) {
      keys.push_back(key);
    }
  }
  // Plain text order would put "10" before "2". With "0" as a, "2" as c, "10" as k and a debounce
  // key, the list becomes "a, c, k".
  std::sort(keys.begin(), keys.end(), numericLess);
  std::string items;
  for (const auto key : keys) {
    if (!items.empty()) {
      items += ", ";
    }
    items += data.at(std::string(key));
  }
  // The body takes the feature name, the application name and the joined items in that order; the
  // title takes the feature name alone.
  deliver(notificationString(NT::AI_ITEMS_UNAVAILABLE, "title", {names_.kivAiFeatureDisplayName}),
          notificationString(NT::AI_ITEMS_UNAVAILABLE, "body",
                             {names_.kivAiFeatureDisplayName, names_.appDisplayName, items}),
          false, false, "", "", "", "", false);
}

// Delivers a notification with a button, which needs the action identifier, the label and the
// category together.
void NotificationManager::showFeatureReminder() {
  deliver(LocalizedStrings::HideUnhideFTUXAndReminderTitle(),
          LocalizedStrings::HideUnhideFTUXAndReminderMessage(), true, true,
          hideUnhideFeatureReminderNotificationButtonActionIdentifier,
          notificationString(NT::HIDE_UNHIDE_FEATURE_REMINDER, "button"),
          hideUnhideFeatureReminderNotificationCategoryIdentifier, "", false);
  // Marked only after the delivery. A failed mark is logged and does not take the notification
  // back.
  if (!routes_->markFeatureReminderShown()) {
    LUM_LOG_WARNING << "Failed to access UserDefaults for suite: com.kiv.desktop";
  }
}

// Finds the texts by policy and action together. The policy is checked on its own first, so that
// the log tells an unknown policy from an action the policy has no row for; either way nothing is
// shown.
void NotificationManager::handleForbiddenByAccessPolicy(const NotificationData& data) {
  if (!hasKeys(data, {"name", "action", "policytype"})) {
    LUM_LOG_ERROR << "Missing data, ignoring";
    return;
  }
  // The views refer to string literals, so a row can be copied freely. The comments are passed
  // with the texts to the localization calls and are not what the user is meant to read.
  struct Row {
    std::string_view policy, action, title, titleComment, body, bodyComment;
  };
  static constexpr std::string_view kOpenTitle =
      "The title for a system notification displayed when the app fails to open an item when access denied "
      "because "
      "of a shield policy.";
  static constexpr std::string_view kMoveTitle =
      "The title for a system notification displayed when the app fails to move an item when access denied "
      "because "
      "of a shield policy.";
  static constexpr std::string_view kCopyTitle =
      "The title for a system notification displayed when the app fails to copy an item when access denied "
      "because "
      "of a shield policy.";
  static constexpr std::string_view kOpenBody =
      "The message body for a system notification displayed when the app fails to open an item for the user "
      "because access denied because of a shield policy. %@ will be replaced with the item name";
  static constexpr std::string_view kMoveBody =
      "The message body for a system notification displayed when the app fails to move an item for the user "
      "because access denied because of a shield policy. %@ will be replaced with the item name";
  static constexpr std::string_view kCopyBody =
      "The message body for a system notification displayed when the app fails to copy an item for the user "
      "because access denied because of a shield policy. %@ will be replaced with the item name";
  // Three policies with three actions each. The policy names are spelled out here but compared
  // with the shared constants below, so both must agree: a policy that passes that check without
  // matching rows would be logged as an unknown action.
  static const Row kRows[] = {
      {"SHIELD_CLASSIFICATION", "OPEN", "Download Disabled", kOpenTitle,
       "Download for %@ has been disabled by the applied classification.", kOpenBody},
      {"SHIELD_CLASSIFICATION", "MOVE", "Move Disabled", kMoveTitle,
       "Move for %@ has been disabled by the applied classification.", kMoveBody},
      {"SHIELD_CLASSIFICATION", "COPY", "Copy Disabled", kCopyTitle,
       "%@ is a classified file and can't be copied.", kCopyBody},
      {"SHIELD_MALICIOUS_CONTENT", "OPEN", "Malicious Content Detected", kOpenTitle,
       "%@ has been blocked, but can be viewed on %@", kOpenBody},
      {"SHIELD_MALICIOUS_CONTENT", "MOVE", "Move Failed", kMoveTitle,
       "%@ is a malicious file and can't be moved.", kMoveBody},
      {"SHIELD_MALICIOUS_CONTENT", "COPY", "Copy Failed", kCopyTitle,
       "%@ is a malicious file and can't be copied.", kCopyBody},
      {"UNKNOWN", "OPEN", "Download Disabled", kOpenTitle, "Download for %@ has been disabled.",
       "The message body for a system notification displayed when the app fails to open an item for the user "
       "because access denied because of an unknown access policy. %@ will be replaced with the item name"},
      {"UNKNOWN", "MOVE", "Move Disabled", kMoveTitle, "Move for %@ has been disabled.",
       "The message body for a system notification displayed when the app fails to move an item for the user "
       "because access denied because of an unknown shield policy. %@ will be replaced with the item name"},
      {"UNKNOWN", "COPY", "Copy Disabled", kCopyTitle, "Copying %@ has been disabled.",
       "The message body for a system notification displayed when the app fails to copy an item for the user "
       "because access denied because of an unknown shield policy. %@ will be replaced with the item name"},
  };
  const std::string& policy = value(data, "policytype");
  const std::string& action = value(data, "action");
  if (policy != uiipc::g_sync_ui_constants.ShieldClassificationPolicy &&
      policy != uiipc::g_sync_ui_constants.ShieldMaliciousContentPolicy &&
      policy != uiipc::g_sync_ui_constants.UnknownPolicy) {
    LUM_LOG_ERROR << "Unknown policy type " << kiv::logging::LogValue{policy};
    return;
  }
  const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                [&](const Row& r) { return r.policy == policy && r.action == action; });
  if (row == std::end(kRows)) {
    LUM_LOG_ERROR << "Unknown action " << kiv::logging::LogValue{action};
    return;
  }
  std::vector<std::string> arguments{value(data, "name")};
  // This body is the only one with two "%@" places. For "a.pdf" the first takes the file name and
  // the second the website's name; every other row takes the item name alone.
  if (policy == uiipc::g_sync_ui_constants.ShieldMaliciousContentPolicy && action == "OPEN") {
    arguments.push_back(names_.websiteName);
  }
  // The last argument is true here, unlike in the other deliver calls of this catalogue.
  deliver(localizedString(row->title, row->titleComment),
          localizedFormat(row->body, row->bodyComment, arguments), false, false, "", "", "", "", true);
}

}  // namespace kiv::ui
