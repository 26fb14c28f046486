/*
 * Keeps the wording of system notifications in one constant table and turns a notification type
 * and a role into a finished string. A role names the part of the notification, such as its title
 * or body, often with an outcome after a colon. notificationString() finds the row through
 * notificationText() and passes its key, its comment and the caller's arguments to
 * localizedFormat(). A pair that has no row ends in an exception instead of an empty string, so
 * callers must ask only for roles their type has. The table never changes while the program runs,
 * so lookups share no mutable state.
 */
#include "ui/Notifications/notificationtexts.h"

#include <iterator>
#include <stdexcept>

#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// Each row holds type, role, key and comment; the key is the English text itself. A role is one
// opaque string: "title:CREATE|EDIT" under type 27 is matched as written, bar included, and is not
// split into two alternatives. Types need not have a full set: 33 has only a body and 46 only a
// button. Title and body suffixes need not pair up either: type 6 has
// "body:NETWORK_COMMUNICATION_ERROR" but no title with that suffix, so title and body roles have
// to be chosen separately. Rewording a key also changes what is passed to localizedFormat().
constexpr NotificationText kTexts[] = {
    {1, "title", "Error trying to share on %@",
     "The title for a system notification displayed when the app failed to create a file/folder sharing url. "
     "The %@ will be replaced with the product name, usually 'Kiv'"},
    {1, "body", "%@ may not have been uploaded to %@ yet.",
     "The message body for a system notification displayed when the app failed to create a file/folder "
     "sharing url.  The first %@ will be replaced with the item name, and the second %@ will be replaced "
     "with the product name"},
    {2, "title", "File cannot be viewed on %@",
     "The title for a system notification displayed when the app failed to create a web app url. %@ will be "
     "replaced with the product name, usually 'Kiv'"},
    {2, "body", "%@ may not have been uploaded to %@ yet.",
     "The message body for a system notification displayed when the app failed to create a web app url.  The "
     "first %@ will be replaced with the item name, and the second %@ will be replaced with the product "
     "name"},
    {3, "title", "Conflict was renamed",
     "The title for a system notification displayed when a conflict is resolved due to name collision"},
    {3, "body", "%@ was renamed to %@ due to conflicting changes made on %@",
     "The message body for a system notification displayed when a conflict is resolved due to a name "
     "collision.  The first %@ is the old item name.  The second %@ will be replaced with the new item name. "
     " The third %@ will be replaced by the product name."},
    {4, "title:lock", "Failed to lock file",
     "The title for a system notification displayed when the app failed to lock a file via the Finder "
     "context menu"},
    {4, "body:lock", "Unable to lock %@ on %@. Please try again.",
     "The message body for a system notification displayed when the app failed to lock a file via the Finder "
     "context menu due to unknown reasons.  The first %@ will be replaced by the name, the second %@ will be "
     "replaced with the product name"},
    {4, "title:unlock", "Failed to unlock file",
     "The title for a system notification displayed when the app failed to unlock a file via the Finder "
     "context menu"},
    {4, "body:unlock", "Unable to unlock %@ on %@. Please try again.",
     "The message body for a system notification displayed when the app failed to unlock a file via the "
     "Finder context menu due to unknown reasons.  The first %@ will be replaced by the name, the second %@ "
     "will be replaced with the product name"},
    {4, "title:LOCKED_SUCCESS", "File locked",
     "The title for a system notification displayed when the user locked a file via the Finder context menu"},
    {4, "body:LOCKED_SUCCESS", "%@ is locked on %@",
     "The message body for a system notification displayed when the user locked a file via the Finder "
     "context menu.  The first %@ will be replaced by the item name, the second %@ will be the product name"},
    {4, "title:UNLOCKED_SUCCESS", "File unlocked",
     "The title for a system notification displayed when the user unlocked a file via the Finder context "
     "menu"},
    {4, "body:UNLOCKED_SUCCESS", "%@ is unlocked on %@",
     "The message body for a system notification displayed when the user unlocked a file via the Finder "
     "context menu. The first %@ will be replaced by the item name, and the second %@ will be the product "
     "name"},
    {4, "body:LOCKED_NETWORK_COMMUNICATION_ERROR",
     "Unable to lock %@ on %@. You are not connected to the Internet",
     "The message body for a system notification displayed when the app failed to lock a file via the Finder "
     "context menu due to a lack of internet connection.  The first %@ will be replaced by the name, the "
     "second %@ will be replaced with the product name"},
    {4, "body:UNLOCKED_NETWORK_COMMUNICATION_ERROR",
     "Unable to unlock %@ on %@. You are not connected to the internet",
     "The message body for a system notification displayed when the app failed to unlock a file via the "
     "Finder context menu due to a lack of internet connection.  The first %@ will be replaced by the name, "
     "the second %@ will be replaced with the product name"},
    {4, "body:LOCKED_PERMISSION_ERROR",
     "Unable to lock %@ on %@. Please ensure you have the right permissions or the file has not been locked "
     "by a collaborator before trying to lock the file.",
     "The message body for a system notification displayed when the app failed to lock a file via the Finder "
     "context menu due to a lack of permissions.  The first %@ will be replaced by the name, the second %@ "
     "will be replaced with the product name"},
    {4, "body:UNLOCKED_PERMISSION_ERROR",
     "Unable to unlock %@ on %@. Please ensure you have the right permissions to unlock the file.",
     "The message body for a system notification displayed when the app failed to unlock a file via the "
     "Finder context menu due to a lack of permissions.  The first %@ will be replaced by the name, the "
     "second %@ will be replaced with the product name"},
    {4, "body:LOCKED_APPARENTLY_NOT_YET_SYNCED",
     "%@ could not be locked while file syncing is in progress. Try again after sync completes.",
     "The message body for a system notification displayed when the app fails to lock a file via the Finder "
     "context menu due to the item not being synced.  %@ will be replaced with the item name"},
    {4, "body:UNLOCKED_APPARENTLY_NOT_YET_SYNCED",
     "%@ could not be unlocked while file syncing is in progress. Try again after sync completes.",
     "The message body for a system notification displayed when the app fails to unlock a file via the "
     "Finder context menu due to the item not being synced.  %@ will be replaced with the item name"},
    {4, "body:UNLOCKED_COAUTH_SESSION_ACTIVE_ERROR",
     "%@ is currently being co-edited. Open the file to join other collaborators to edit the document.",
     "The message body for a system notification displayed when the app fails to unlock a file via the "
     "Finder context menu due to a co-authoring session in progress.  %@ will be replaced with the item "
     "name"},
    {5, "title", "Unable to log in",
     "The title for a system notification displayed when the app fails to log into Kiv"},
    {5, "body", "Please ensure %@ has access to your Keychain and log in again.",
     "The message body for a system notification displayed when the app fails to log into Kiv. %@ will be "
     "replaced with product name, usually 'Kiv'."},
    {6, "title:default", "Unable to copy link",
     "The title for a system notification displayed when the app fails to copy a shared link via the Finder "
     "context menu due to the item not being synced"},
    {6, "body:default", "The link to %@ could not be copied. Please try again.",
     "The message body for a system notification displayed when the app fails to copy a shared link via the "
     "Finder context menu due to an unknown error. %@ will be replaced with the item name"},
    {6, "body:INVALID_API_RESPONSE", "The link to %@ could not be copied. Please try again.",
     "The message body for a system notification displayed when the app fails to copy a shared link via the "
     "Finder context menu due to internal errors. %@ will be replaced with the item name"},
    {6, "title:SUCCESS", "Link copied successfully",
     "The title for a system notification displayed when a shared link was successfully copied via the "
     "Explorer context menu"},
    {6, "body:SUCCESS", "The link to %@ was copied to the clipboard.",
     "The message body for a system notification displayed when a shared link was successfully copied via "
     "the Finder context menu. %@ will be replaced by the item name"},
    {6, "body:NETWORK_COMMUNICATION_ERROR",
     "The link to %@ could not be copied. You are not connected to the Internet",
     "The message body for a system notification displayed when the app fails to copy a shared link via the "
     "Finder context menu due to lack of Internet. %@ will be replaced with the item name"},
    {6, "body:APPARENTLY_NOT_YET_SYNCED",
     "The link to %@ could not be copied while file syncing is in progress. Try again after sync completes.",
     "The message body for a system notification displayed when the app fails to copy a shared link via the "
     "Explorer context menu due to the item not being synced.  %@ will be replaced with the item name"},
    {6, "body:PROBLEM_OR_HIDDEN_ITEM",
     "The link to %@ could not be copied. This is a hidden or problem item.",
     "The message body for a system notification displayed when the app fails to copy a shared link via the "
     "Finder context menu due to the item being invalid. %@ will be replaced with the item name"},
    {7, "title:MOVE", "Move failed",
     "The title for a system notification displayed when a user attempted to move an item and the move was "
     "unsuccessful"},
    {7, "body:MOVE", "You have insufficient permissions to move %@",
     "The message body for a system notification displayed when we are notifying the user that the attempt "
     "to move an item was failed because of a permissions failure.  %@ is replaced with the file name"},
    {7, "title:RENAME", "Rename failed",
     "The title for a system notification displayed when a user attempted to rename an item and the rename "
     "was unsuccessful"},
    {7, "body:RENAME", "You have insufficient permissions to rename %@",
     "The message body for a system notification displayed when we are notifying the user that the attempt "
     "to rename an item was failed because of a permissions failure.  %@ is replaced with the file name"},
    {7, "title:DELETE", "Delete failed",
     "The title for a system notification displayed when a user attempted to delete an item and the deletion "
     "was unsuccessful"},
    {7, "body:DELETE", "You have insufficient permissions to delete %@",
     "The message body for a system notification displayed when we are notifying the user that the attempt "
     "to delete an item was failed because of a permissions failure.  %@ is replaced with the file name"},
    {7, "title:CREATE", "Upload failed",
     "The title for a system notification displayed when a user attempted to create an item and the creation "
     "was unsuccessful"},
    {7, "body:CREATE", "You have insufficient permissions to upload %@",
     "The message body for a system notification displayed when we are notifying the user that the attempt "
     "to create an item was failed because of a permissions failure.  %@ is replaced with the file name"},
    {8, "title", "Unable to open folder",
     "The title for a system notification displayed when we are unable to open a folder in Finder."},
    {47, "title", "Unable to open folder",
     "The title for a system notification displayed when we are unable to open a folder in Finder."},
    {8, "body", "%@ could not be opened. Please try again.",
     "The message body for a system notification displayed when we are unable to open a folder in Finder.  "
     "%@ is replaced with the folder name."},
    {11, "title", "Unable to open file",
     "The title for a system notification displayed when the app fails to open an item for the user because "
     "system is offline."},
    {11, "body", "%@ cannot be opened as you are offline.",
     "The message body for a system notification displayed when the app fails to open an item for the user "
     "because system is offline. %@ will be replaced with the item name"},
    {12, "title", "Unable to open folder",
     "The title for a system notification displayed when the app fails to open a folder for the user because "
     "system is offline."},
    {12, "body", "%@ cannot be opened as you are offline.",
     "The message body for a system notification displayed when the app fails to open a folder for the user "
     "because system is offline. %@ will be replaced with the item name"},
    {13, "title", "Low Disk Space",
     "The title for a system notification displayed when a download fails due to low disk space."},
    {14, "title", "Low Disk Space",
     "The title for a system notification displayed when a download fails due to low disk space."},
    {13, "body",
     "Unable to download some files due to low disk space. Please clear up space and retry the downloads.",
     "The message body for a system notification displayed when a download fails due to low disk space."},
    {14, "body", "Unable to download %@ due to low disk space. Please clear up space and retry the download.",
     "The message body for a system notification displayed when a download fails due to low disk space. %@ "
     "will be replaced with the item name."},
    {18, "title", "Unable to retry problem items",
     "The title for a system notification displayed when the app fails to retry problem items for the user "
     "because system is offline."},
    {18, "body", "Cannot retry problem items as you are offline.",
     "The message body for a system notification displayed when the app fails to retry problem items for the "
     "user because system is offline."},
    {19, "title", "Insufficient Permissions",
     "The title for a system notification displayed when the app fails to open an item for the user because "
     "of insufficient permission."},
    {19, "body", "You have insufficient permissions to open %@",
     "The message body for a system notification displayed when the app fails to open an item for the user "
     "because of insufficient permission. %@ will be replaced with the item name"},
    {20, "title", "Search failed",
     "The title for a system notification displayed when Search in this Folder from the context menu fails"},
    {20, "body", "Unable to search in folder %@",
     "The text for a system notification displayed when Search in this Folder from the context menu fails. "
     "%@ will be replaced with the folder name."},
    {22, "title", "Upload failed",
     "The title for a system notification displayed when current upload will exceed user's quota"},
    {22, "body", "Upload exceeds storage quota",
     "The text for a system notification displayed when upload exceeds quota size set by admin"},
    {23, "title", "Rename failed",
     "The title for a system notification displayed when current upload will try to change extension of "
     "GSuite file"},
    {23, "body",
     "%@ could not be renamed. Rename to or from a G Suite extension is not allowed and will automatically "
     "be reverted.",
     "The text for a system notification system notification displayed when current upload will try to "
     "change extension of GSuite file"},
    {24, "title:SUCCESS", "%@ is up to date",
     "The title for a system notification displayed when Refresh from the context menu succeeds."},
    {24, "body:SUCCESS", "%@ refresh complete.",
     "The text for a system notification displayed when Refresh from the context menu succeeds."},
    {24, "title:ITEM_DELETED", "%@ is up to date",
     "The title for a system notification displayed when Refresh from the context menu succeeds but the item "
     "was deleted."},
    {24, "body:ITEM_DELETED", "%@ has been deleted.",
     "The text for a system notification displayed when Refresh from the context menu succeeds but the item "
     "was deleted."},
    {24, "title:NETWORK_COMMUNICATION_ERROR", "Refresh failed",
     "The title for a system notification displayed when Refresh from the context menu fails because the "
     "user is offline."},
    {24, "body:NETWORK_COMMUNICATION_ERROR", "Cannot refresh %@ as you are offline.",
     "The text for a system notification displayed when Refresh from the context menu fails because the user "
     "is offline."},
    {24, "title:PENDING_OPERATION", "Refresh pending",
     "The title for a system notification displayed when the user tries to perform refresh for a file/folder "
     "but a refresh request is already pending for that file/folder."},
    {24, "body:PENDING_OPERATION", "A refresh for %@ is already pending.",
     "The text for a system notification displayed when the user tries to perform refresh for a file/folder "
     "but a refresh request is already pending for that file/folder."},
    {24, "title:other", "Refresh failed",
     "The title for a system notification displayed when Refresh from the context menu fails for an unknown "
     "reason."},
    {24, "body:other", "Failed to refresh %@. Try again later.",
     "The text for a system notification displayed when Refresh from the context menu fails for an unknown "
     "reason."},
    {25, "title", "Rename failed",
     "The title for a system notification displayed when user tries to rename file to an unsupported "
     "name/type"},
    {25, "body",
     "%@ could not be renamed. Rename to an unsupported file type or file name is not allowed and will "
     "automatically be reverted.",
     "The text for a system notification displayed when user tries to rename file to an unsupported "
     "name/type"},
    {26, "title", "Rename failed",
     "The text for a system notification displayed when user tries to rename folder to an ignored name"},
    {26, "body",
     "%@ could not be renamed. Rename to an ignorable folder name is not allowed and will automatically be "
     "reverted.",
     "The text for a system notification displayed when user tries to rename folder to an ignored name"},
    {27, "title:CREATE|EDIT", "Upload failed",
     "The title for a system notification displayed when an upload fails due to information barrier shield "
     "policy."},
    {27, "body:CREATE|EDIT", "%@ cannot be uploaded to the destination due to a security policy.",
     "The message body for a system notification displayed when an upload fails due to information barrier "
     "shield policy."},
    {27, "title:MOVE", "Move Failed",
     "The title for a system notification displayed when a move fails due to information barrier shield "
     "policy."},
    {27, "body:MOVE", "%@ cannot be moved to the destination due to a security policy.",
     "The message body for a system notification displayed when a move fails due to information barrier "
     "shield policy."},
    {27, "title:COPY", "Copy Failed",
     "The title for a system notification displayed when a copy fails due to information barrier shield "
     "policy."},
    {27, "body:COPY", "%@ cannot be copied to the destination due to a security policy.",
     "The message body for a system notification displayed when a copy fails due to information barrier "
     "shield policy."},
    {28, "title", "Folder cannot be made available offline",
     "The title for a system notification displayed when the user tries to mark for offline access a folder, "
     "but that functionality has been disabled by their administrator."},
    {28, "body", "%@ cannot be marked for offline access as your administrator has disabled this capability.",
     "The text for a system notification displayed when the user tries to mark for offline access a folder, "
     "but that functionality has been disabled by their administrator."},
    {29, "title", "Items cannot be made available offline",
     "The title for a system notification displayed when the user tries to mark for offline access a "
     "selected group of items, but that functionality has been disabled by their administrator."},
    {29, "body",
     "Selected items cannot be marked for offline access as your administrator has disabled this capability.",
     "The text for a system notification displayed when the user tries to mark for offline access a group of "
     "items, but that functionality has been disabled by their administrator."},
    {33, "body", "Your logs have been sent successfully.",
     "The text for a system notification displayed when logs has been sent in the background."},
    {34, "title", "Send to Kiv Sign initiated",
     "The title for a system notification displayed when we're notified that Send to Kiv Sign was initiated"},
    {34, "body", "File %@ is being prepared to be signed and will be opened in your browser shortly.",
     "The message body for a system notification displayed when we're notified that Send to Kiv Sign was "
     "initiated. %@ will be replaced with the name of the item"},
    {36, "title", "Hiding Item",
     "The title for a system notification displayed when the user is notified that a hide was initiated for "
     "an item."},
    {36, "body", "%@ will be hidden shortly.",
     "The message body for a system notification displayed when the user is notified that a hide was "
     "initiated for an item. %@ will be replaced with the name of the item."},
    {37, "title", "Item Hidden",
     "The title for a system notification displayed when the user is notified that a hide was completed for "
     "an item."},
    {37, "body", "%@ is now hidden.",
     "The message body for a system notification displayed when the user is notified that a hide was "
     "completed for an item. %@ will be replaced with the name of the item."},
    {39, "title", "Failed to Hide Item %@",
     "The title for a system notification displayed when the user is notified that a hide for an item "
     "failed. %@ will be replaced with the name of the item."},
    {40, "title", "Failed to Hide Item %@",
     "The title for a system notification displayed when the user is notified that a hide for an item "
     "failed. %@ will be replaced with the name of the item."},
    {39, "body", "Click to open Preferences to try again.",
     "The message body for a system notification displayed when the user is notified that a hide for an item "
     "failed and that hide was attempted from Finder."},
    {40, "body",
     "Item could not be hidden due to an upload failure. Please resolve the problem before trying again.",
     "The message body for a system notification displayed when the user is notified that a hide for an item "
     "failed due to the desired item not being uploaded to Kiv."},
    {41, "title", "Failed to Hide %@ Items",
     "The title for a system notification displayed when multiple item hide attempts failed. %@ will be "
     "replaced with the number of failed hides"},
    {41, "body",
     "Items could not be hidden due to an upload failure. Please resolve the problems before trying again.",
     "The message body for a system notification displayed when the user is notified that a hide for "
     "multiple items failed due to the desired items not being uploaded to Kiv."},
    {43, "title:folder", "Folder Renamed to Resolve Conflict",
     "The title for a system notification displayed when a conflict with a hidden item due to name collision "
     "is resolved by renaming the user's folder."},
    {43, "body:folder", "To resolve a naming conflict with a hidden item, your folder was renamed to: %@",
     "The message body for a system notification displayed when a conflict with a hidden item due to a name "
     "collision is resolved by renaming the user's folder. The %@ will be replaced with the new name of the "
     "folder."},
    {43, "title:file", "File Renamed to Resolve Conflict",
     "The title for a system notification displayed when a conflict with a hidden item due to name collision "
     "is resolved by renaming the user's file."},
    {43, "body:file", "To resolve a naming conflict with a hidden item, your file was renamed to: %@",
     "The message body for a system notification displayed when a conflict with a hidden item due to a name "
     "collision is resolved by renaming the user's file. The %@ will be replaced with the new name of the "
     "file."},
    {44, "title", "Move failed",
     "The title for a system notification displayed when the user is trying to move collaborated folder to "
     "folder with different owner."},
    {44, "body",
     "%@ cannot be moved. Collaborated folders cannot be moved to folders with a different owner.",
     "The message body for a system notification displayed when the user is trying to move collaborated "
     "folder to folder with a different owner. The %@ will be replaced with name of an item user is trying "
     "to move."},
    {45, "title", "Couldn't run %@ for some items",
     "The title for a system notification displayed when one or more selected items cannot be used in \"Ask "
     "Kiv AI\" or \"Summarize with Kiv AI\" functionality. %@ will be replaced with 'Kiv AI'."},
    {45, "body",
     "Some items couldn't be used by %@ because they aren't synced or are no longer in your %@ folder: %@",
     "The message body for a system notification displayed when one or more selected items cannot be used in "
     "\"Ask Kiv AI\" or \"Summarize with Kiv AI\" functionality. First %@ will be replaced with 'Kiv AI', "
     "second will be replaced with 'Kiv Drive' and the third %@ will be replaced with a list of names of the "
     "items"},
    {46, "button", "Hide items",
     "This is the title of the button the user can click in the feature reminder notification to open their "
     "Hide/Unhide preferences"},
    {47, "body", "%@ additional folders could not be opened. Please try again.",
     "The message body for a system notification displayed when multiple folders cannot be opened in Finder. "
     "%@ is replaced with the number of folders."},
};

}  // namespace

// Finds the one row for a type and role by scanning the table from the top. Type 47 with "title"
// gives the row whose key is "Unable to open folder", the same key that type 8 has, while type 33
// with "title" throws because that type has only a body. Callers that are unsure whether a part
// exists must decide that before calling, since there is no empty or null result to test for. The
// returned reference points into the table and is never to be freed or changed.
const NotificationText& notificationText(std::int32_t type, std::string_view role) {
  // The scan cannot stop early or become a binary search as the table stands, because rows are not
  // sorted by type: the title of 47 sits between the title and the body of 8, and the titles of 13
  // and 14 both come before their bodies. The first match wins, so a second row added with the
  // same type and role would never be reached. Position otherwise has no effect on the result, and
  // new rows can go next to related ones.
  for (const auto& text : kTexts) {
    // Both parts must match in full, and the role comparison is case-sensitive. For type 4,
    // "title:lock" and "title:LOCKED_SUCCESS" are separate rows, and plain "title" matches
    // neither. Suffixes such as "default" under type 6 and "other" under type 24 have no special
    // meaning here: an unlisted outcome does not fall back to them, so the caller has to ask for
    // "body:default" or "body:other" by name.
    if (text.type == type && text.role == role) {
      // The loop variable is a reference, so this returns the table row itself. Looping by value
      // would return a reference to a local copy that dies with the iteration. The table has
      // static storage and is constant-initialised, so the row stays valid for the whole run and
      // can be looked up even while other globals are being constructed.
      return text;
    }
  }
  // Reached only after every row has failed to match. A lookup of type 33 with "title" reports "no
  // notification text for type 33 role title", which is enough to find the missing row or the
  // misspelt role. std::logic_error is the standard class for mistakes in the program itself, as
  // opposed to conditions that arise at run time. The role is copied into a std::string so that it
  // can be joined to the message with +.
  throw std::logic_error("no notification text for type " + std::to_string(type) + " role " +
                         std::string(role));
}

// Builds the text to display. Arguments go in the order of the %@ marks in the row's key: the body
// of type 3 takes the old name, the new name and the product name, so "a.txt", "b.txt" and "Kiv"
// stand for "a.txt was renamed to b.txt due to conflicting changes made on Kiv" in the English
// wording. The number needed depends on the row: none for the body of type 33, one for the title
// of type 41, three for the body of type 45. Counts, as in type 41, must already be converted to
// text, because arguments are strings.
std::string notificationString(std::int32_t type, std::string_view role,
                               const std::vector<std::string>& arguments) {
  // An unknown type or role throws here, before any formatting, and the exception passes on to the
  // caller of notificationString(). Binding by reference avoids copying the row, and it remains
  // valid because the row belongs to the static table.
  const auto& text = notificationText(type, role);
  // The comment goes along with the key because keys repeat. The bodies of types 1 and 2 have the
  // same key, "%@ may not have been uploaded to %@ yet.", and differ only in their comments, so
  // with equal arguments the comment is all that distinguishes the two calls. "Rename failed"
  // likewise appears under types 7, 23, 25 and 26. When a row's meaning changes, change its
  // comment as well as its key, and remember that other rows with the same key are not updated
  // with it.
  return localizedFormat(text.key, text.comment, arguments);
}

}  // namespace kiv::ui
