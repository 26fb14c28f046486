// Bursts of problem reports gathered into one notification each, shown a fixed time after the last
// report of the burst; and the failed document creation, whose texts follow its error code.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/notificationmanager.h"

namespace kiv::ui {

namespace {

// The number at the start of the text, as Foundation's integerValue reads it: leading blanks,
// an optional sign, the digits up to the first other character; 0 without digits; the extremes
// when it does not fit.
std::int64_t integerValue(std::string_view text) {
  // The text is read in three steps over one index: blanks, at most one sign, then digits. Since a
  // single sign is consumed, "+-5" stops at the minus and yields 0, while " -12 items" yields -12.
  std::size_t i = 0;
  // The cast matters because std::isspace is undefined for negative values, which a plain char
  // holds for bytes above 127 where char is signed. The digit loop casts for the same reason.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLimit) {
      value = kLimit;
    }
  }
  if (negative) {
    // The magnitude 2^63 has no positive counterpart in std::int64_t, so it is mapped straight to
    // the minimum instead of being cast and negated.
    return value >= kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  return value >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

// Reports that leave out more names than this are logged in one line, not one per name.
constexpr std::int64_t kMaxMissingKeysLogged = 64;

// The item number a key of a report names: decimal digits without a leading zero ("0" itself
// aside), as the sync application writes them; none for any other key ("count").
std::optional<std::int64_t> itemIndex(std::string_view key) {
  // At most 18 digits are accepted, so the value stays below 10^18 and the multiplication further
  // down cannot overflow. Refusing a leading zero gives each number a single spelling: "7" is item
  // 7, "07" is no item at all, and so two keys cannot claim the same item.
  if (key.empty() || key.size() > 18 || (key.size() > 1 && key.front() == '0')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// The wording of one kind of group, for one item and for several. Each text stands next to the
// comment that is passed with it to the localisation calls. The views point at string literals or
// at the manager's prefix constants, so nothing here owns memory. pluralTakesCount says whether
// pluralBody holds a placeholder for the number; it has to agree with the text, because showGroup
// picks the formatting call by it.
struct GroupTexts {
  std::string_view singularTitle, singularTitleComment, singularBody, singularBodyComment;
  std::string_view pluralTitle, pluralTitleComment, pluralBody, pluralBodyComment;
  bool pluralTakesCount;
  std::string_view prefix;
};

// showGroup indexes this table with the GroupKind itself, so the rows must stand in the order of
// that enumeration's values, the same order as kShow in handleProblemItemsNotification. A row
// added or moved in one place but not in the other would show one kind of problem with the words
// of another.
const GroupTexts kGroupTexts[] = {
    {"New problem item",
     "The title for a system notification displayed when we are notifying the user that a problem item has "
     "been "
     "created on the local machine",
     "%@ could not be updated.",
     "The message body for a system notification displayed when a single item could not be updated to Kiv. "
     "%@ is "
     "replaced with the name of the item that couldn't be updated",
     "New problem items",
     "The title for a system notification displayed when we are notifying the user that multiple problem "
     "items "
     "have been created on the local machine",
     "%d items could not be updated.",
     "The message body for a system notification displayed when multiple items could not be updated to Kiv. "
     "%d is "
     "the number of items that could not be updated either 2 or greater",
     true, NotificationManager::problemItemsIdentifierPrefix},
    {"Upload Failed",
     "The title for a system notification displayed when we are notifying the user that a single Mac package "
     "file "
     "failed to upload",
     "Package files are not supported. Convert %@ to a single file.",
     "The message body for a system notification displayed when a single Mac package file could not be "
     "uploaded "
     "to Kiv. %@ is replaced with the name of the Mac package file that couldn't be uploaded",
     "Multiple Uploads Failed",
     "The title for a system notification displayed when we are notifying the user that multiple Mac package "
     "files "
     "failed to upload",
     "Package files are not supported. Convert them to single files.",
     "The message body for a system notification displayed when multiple Mac package files could not be "
     "uploaded "
     "to Kiv.",
     false, NotificationManager::macPackageUploadProblemItemsIdentifierPrefix},
    {"Incompatible Mac Package",
     "The title for a system notification displayed when we are notifying the user that a single legacy FUSE "
     "Mac "
     "package file failed to upload",
     "%@ was created with an incompatible package format. Re-save it to resolve.",
     "The message body for a system notification displayed when a single legacy FUSE Mac package file could "
     "not be "
     "uploaded to Kiv. %@ is replaced with the name of the legacy Mac package file that couldn't be uploaded",
     "Incompatible Mac Packages",
     "The title for a system notification displayed when we are notifying the user that multiple legacy Mac "
     "package files failed to upload",
     "These package files were created with an incompatible package format. Re-save them to resolve.",
     "The message body for a system notification displayed when multiple legacy Mac package files could not "
     "be "
     "uploaded to Kiv.",
     false, NotificationManager::legacyFusePackageUploadProblemItemsIdentifierPrefix},
    {"Upload failed",
     "The title for a system notification displayed when uploaded file is larger than file size limit set by "
     "admin",
     "%@ exceeds maximum upload size",
     "The text for a system notification displayed when uploaded file is larger than file size limit set by "
     "admin. "
     "%@ will be replaced with the file name.",
     "Upload failed",
     "The title for a system notification displayed when uploaded files are larger than file size limit set "
     "by "
     "admin",
     "%d files exceed maximum upload size",
     "The text for a system notification displayed when uploaded files are larger than file size limit set "
     "by "
     "admin. %d will be replaced with number of exceedingly large files",
     true, NotificationManager::tooLargeProblemItemsIdentifierPrefix},
};

// Declared here because the show methods use it before its definition at the end of the file. Both
// unnamed namespaces are the same one within a translation unit, so the two refer to one function.
std::string newIdentifier(std::string_view prefix);

}  // namespace

// Starts the wait afresh. With a delay of 5 seconds, reports at 0 and 3 seconds lead to one call
// of show at 8 seconds, not to two calls. The timer argument is the caller's own field, so each
// kind of burst waits independently of the others. Every show method passed here must reset that
// field when it runs, or the field would go on naming a timer that has already fired.
void NotificationManager::restartTimer(std::optional<std::uint64_t>& timer, double delay,
                                       void (NotificationManager::*show)()) {
  if (timer) {
    scheduler_->cancel(*timer);
  }
  // The task holds the manager weakly, so a pending timer does not keep it alive, and one that
  // fires after its destruction does nothing. This needs a manager owned by a shared_ptr, which
  // create provides.
  std::weak_ptr<NotificationManager> weak = weak_from_this();
  timer = scheduler_->scheduleOnMain(delay, [weak, show] {
    if (const auto self = weak.lock()) {
      (self.get()->*show)();
    }
  });
}

// Adds one report to the group of its kind and restarts that group's timer; showGroup later turns
// the sum into one notification. A report without a usable count returns before the group is
// touched, so a burst already waiting keeps both its contents and its timer.
void NotificationManager::handleProblemItemsNotification(GroupKind kind, const NotificationData& data) {
  const auto countText = data.find("count");
  if (countText == data.end()) {
    LUM_LOG_ERROR << "Invalid count type, exiting early";
    return;
  }
  // Text that does not start with a number becomes 0 here and leaves through the zero branch
  // below, not through an error of its own.
  std::int64_t count = integerValue(countText->second);
  LUM_LOG_INFO << "Count is " << count;
  if (count == 0) {
    LUM_LOG_INFO << "0 count, exiting early";
    return;
  }
  if (count < 0) {
    LUM_LOG_ERROR << "Negative count, exiting early";
    return;
  }
  // The announced counts add up, whatever names the reports leave out; a sum past the largest
  // number stays there.
  Group& group = groups_[kind];
  // The comparison subtracts from the maximum instead of adding first, because a signed addition
  // that overflows is undefined. group.count is never negative here, since negative reports were
  // turned away above, so the subtraction itself cannot overflow. Two reports of 2 and 3 items
  // make a group of 5.
  group.count = count > std::numeric_limits<std::int64_t>::max() - group.count
                    ? std::numeric_limits<std::int64_t>::max()
                    : group.count + count;
  // Names are under the keys "0" to count - 1: only the keys the report holds are looked at, in
  // the order of their numbers, so a large count costs nothing.
  std::vector<std::pair<std::int64_t, const std::string*>> named;
  // The pairs point at the strings inside data, which avoids copying names that may be dropped;
  // they are valid only during this call, while data is unchanged. Keys such as "count", and
  // numbers at or beyond the announced count, are passed over.
  for (const auto& [key, value] : data) {
    if (const auto index = itemIndex(key); index && *index < count) {
      named.emplace_back(*index, &value);
    }
  }
  // The order matters twice: the search for gaps below walks the list in step with i, and the
  // files are appended by number, so the first name of the group is the one showGroup takes for a
  // single item.
  std::sort(named.begin(), named.end());
  // With a count of 3 and the keys "0" and "2", two names are found and one is missing; the loop
  // below then skips 0, logs 1 and skips 2.
  const auto missing = count - static_cast<std::int64_t>(named.size());
  // The loop runs once per announced item, so the limit also bounds the work for a report that
  // claims a huge count but holds few names.
  if (missing > 0 && count <= kMaxMissingKeysLogged) {
    std::size_t next = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      if (next < named.size() && named[next].first == i) {
        ++next;
      } else {
        LUM_LOG_ERROR << "Missing key for " << i;
      }
    }
  } else if (missing > 0) {
    LUM_LOG_ERROR << "Missing keys for " << missing << " of " << count << " items";
  }
  for (const auto& [index, name] : named) {
    group.files.push_back(*name);
  }
  // The group has no name from this report or an earlier one, so no timer is started. The count
  // added above stays, and a later report that does bring a name is shown with the whole sum. If
  // an earlier report did bring a name, a nameless one still gets past this point and extends the
  // wait.
  if (group.files.empty()) {
    LUM_LOG_INFO << "Empty problemFiles, exiting early";
    return;
  }
  // restartTimer takes a method without parameters, so each kind has a small method of its own
  // that passes its kind on to showGroup. The entries are picked by GroupKind and must follow its
  // order.
  static constexpr void (NotificationManager::*kShow[kGroupKinds])() = {
      &NotificationManager::showProblemFileNotification,
      &NotificationManager::showMacPackageUploadProblemFileNotification,
      &NotificationManager::showLegacyFusePackageUploadProblemFileNotification,
      &NotificationManager::showTooLargeProblemFileNotification};
  restartTimer(group.timer, problemFileDelay, kShow[kind]);
}

// Collects the names of items that could not be hidden until the burst ends. The names are kept,
// not just counted, because a single failure is shown with its name.
void NotificationManager::handleHideFailureNotification(const NotificationData& data) {
  const auto name = data.find("name");
  if (name == data.end()) {
    LUM_LOG_INFO << "Hide failure notification missing key `name`, exiting early";
    return;
  }
  hideFailures_.push_back(name->second);
  restartTimer(hideFailureNotificationTimer_, hideUnhideDelay,
               &NotificationManager::showHideFailedNotification);
}

// Only a number is kept, as the unhide texts never name an item. The timer is separate from the
// one for hiding, so failures of both sorts within the same seconds end in two notifications.
void NotificationManager::handleUnhideFailureNotification() {
  ++unhideFailuresCount_;
  restartTimer(unhideFailureNotificationTimer_, hideUnhideDelay,
               &NotificationManager::showUnhideFailedNotification);
}

void NotificationManager::showProblemFileNotification() {
  showGroup(kProblemFiles);
}
void NotificationManager::showMacPackageUploadProblemFileNotification() {
  showGroup(kMacPackage);
}
void NotificationManager::showLegacyFusePackageUploadProblemFileNotification() {
  showGroup(kLegacyPackage);
}
void NotificationManager::showTooLargeProblemFileNotification() {
  showGroup(kTooLarge);
}

// Ends a burst: picks the texts, empties the group and delivers. It runs from the group's timer,
// which handleProblemItemsNotification starts only once the group has a name.
void NotificationManager::showGroup(GroupKind kind) {
  Group& group = groups_[kind];
  // The timer that led here is spent. Clearing the field first, before any return, lets the next
  // report start a new wait without cancelling an old number.
  group.timer.reset();
  if (group.count == 0 || group.files.empty()) {
    return;
  }
  const GroupTexts& texts = kGroupTexts[kind];
  std::string title;
  std::string body;
  // The choice follows the announced count, not the number of names: a group of 5 with only 2
  // names is shown as 5 items. The check above guarantees that front() exists.
  if (group.count == 1) {
    title = localizedString(texts.singularTitle, texts.singularTitleComment);
    body = localizedFormat(texts.singularBody, texts.singularBodyComment, {group.files.front()});
  } else {
    title = localizedString(texts.pluralTitle, texts.pluralTitleComment);
    body = texts.pluralTakesCount
               ? localizedFormat(texts.pluralBody, texts.pluralBodyComment, {std::to_string(group.count)})
               : localizedString(texts.pluralBody, texts.pluralBodyComment);
  }
  // The group is emptied only after the texts are built, since they read both the names and the
  // count. The next report then begins a new sum from zero.
  group.files.clear();
  group.count = 0;
  deliver(title, body, true, false, "", "", "", newIdentifier(texts.prefix), false);
}

void NotificationManager::showHideFailedNotification() {
  hideFailureNotificationTimer_.reset();
  if (hideFailures_.empty()) {
    return;
  }
  const std::string body = localizedString("Click to reopen Preferences and try again.",
                                           "The message body for a system notification displayed when the "
                                           "user is notified that a hide for an item "
                                           "failed and that hide was attempted from the Preferences window.");
  // One failure is shown with the item's name, two or more with their number alone. The title is a
  // finished copy, which is why the list can be cleared right after it.
  const std::string title =
      hideFailures_.size() == 1
          ? localizedFormat(
                "Failed to Hide Item %@",
                "The title for a system notification displayed when the user is notified that a hide "
                "for an item failed. %@ will be replaced with the name of the item.",
                {hideFailures_.front()})
          : localizedFormat(
                "Failed to Hide %i Items",
                "The title for a system notification displayed when the user is notified that multiple "
                "item hide attempts failed. The %i will be replaced with the number of failed hides.",
                {std::to_string(hideFailures_.size())});
  hideFailures_.clear();
  // Hide and unhide failures share this prefix, and didReceive looks for it, so a click on either
  // leads to the hide and unhide settings. The random part keeps successive notifications apart.
  deliver(title, body, false, false, "", "", "", newIdentifier(hideUnhideFailurePrefix), false);
}

void NotificationManager::showUnhideFailedNotification() {
  unhideFailureNotificationTimer_.reset();
  if (unhideFailuresCount_ == 0) {
    return;
  }
  const std::string body = localizedString("Click to reopen Preferences and try again.",
                                           "The message body for a system notification displayed when the "
                                           "user is notified that an unhide for an item "
                                           "failed.");
  const std::string title =
      unhideFailuresCount_ == 1
          ? localizedString(
                "Failed to Unhide Item",
                "The title for a system notification displayed when the user is notified that an unhide "
                "for an item failed.")
          : localizedFormat(
                "Failed to Unhide %i Items",
                "The title for a system notification displayed when the user is notified that multiple "
                "item unhide attempts failed. The %i will be replaced with the number of failed "
                "unhides.",
                {std::to_string(unhideFailuresCount_)});
  // Reset after the title has used the number, so the next burst counts from 1 again.
  unhideFailuresCount_ = 0;
  deliver(title, body, false, false, "", "", "", newIdentifier(hideUnhideFailurePrefix), false);
}

// Shown at once, without a timer or grouping: two failures make two calls of deliver. The error
// code selects only the body; the title depends on the file type alone. A code not listed here
// falls to the last branch, so a new code still gives the user a message.
void NotificationManager::showKivFileCreationFailureNotification(const std::string& errorCode,
                                                                 const std::string& fileType,
                                                                 const std::string& folderName) {
  const std::string title = localizedFormat(
      "Unable to create %@",
      "The title for a system notification displayed when the app fails to create a kiv file (Note "
      "or Riradi) via the Finder context menu. %@ will be replaced with a file type",
      {fileType});
  // The order has to match the placeholders in every body below, first the file type, then the
  // folder. "Note" and "Plans" give "The Note could not be created in Plans."
  const std::vector<std::string> arguments{fileType, folderName};
  std::string body;
  // The English wording equals that of the last branch; the two differ in the comment passed along
  // with the text.
  if (errorCode == "INVALID_API_RESPONSE") {
    body = localizedFormat(
        "The %@ could not be created in %@. Please try again.",
        "The message body for a system notification displayed when the app fails to create a kiv "
        "file via the Finder context menu due to internal errors. '%@'s will be replaced with a "
        "file type and the folder name",
        arguments);
  } else if (errorCode == "NETWORK_COMMUNICATION_ERROR") {
    body = localizedFormat(
        "The %@ could not be created in %@. You are not connected to the Internet",
        "The message body for a system notification displayed when the app fails to create a kiv "
        "file via the Finder context menu due to lack of Internet. '%@'s will be replaced with a "
        "file type and the folder name",
        arguments);
  } else if (errorCode == "APPARENTLY_NOT_YET_SYNCED") {
    body = localizedFormat(
        "The %@ could not be created in %@ while file syncing is in progress. Try again after "
        "sync completes.",
        "The message body for a system notification displayed when the app fails to create a kiv "
        "file via the Finder context menu due to the folder not being synced. '%@'s will be "
        "replaced with a file type and the folder name",
        arguments);
  } else if (errorCode == "PROBLEM_OR_HIDDEN_ITEM") {
    body = localizedFormat(
        "The %@ could not be created in %@. This is a hidden or problem item.",
        "The message body for a system notification displayed when the app fails to create a kiv "
        "file via the Finder context menu due to the folder being invalid. '%@'s will be replaced "
        "with a file type and the folder name",
        arguments);
  } else {
    body = localizedFormat(
        "The %@ could not be created in %@. Please try again.",
        "The message body for a system notification displayed when the app fails to create a kiv "
        "file via the Finder context menu due to an unknown error. '%@'s will be replaced with a "
        "file type and the folder name",
        arguments);
  }
  deliver(title, body, false, false, "", "", "", "", false);
}

namespace {

std::string newIdentifier(std::string_view prefix) {
  return std::string(prefix) + NotificationManager::newUuidString();
}

}  // namespace

}  // namespace kiv::ui
