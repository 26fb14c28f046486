/*
 * Turns a string id from the sync application into localized text. One switch maps each id to a
 * lookup by its English wording, to a string shared through LocalizedStrings, or to a pattern that
 * is filled with a name. No text is kept here between calls. The ids are an agreement with the
 * other program: renumbering a case would give it the wrong text for the number it asks for.
 */
#include "ui/Model/syncstrings.h"

#include <vector>

#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// Ids 32 to 36 share this one key, so a single translation serves them all and the app names need
// no entries. "Cursor" gives "Open with Cursor".
std::string openWith(const std::string& app) {
  return localizedFormat("Open with %@",
                         "Title used on a context menu item for opening with an external app. %@ is the app "
                         "name and should remain untranslated.",
                         {app});
}

// Serves ids 8 and 9. The key keeps its %@, so a translation can put the type where its grammar
// wants it; untranslated, "Kiv Note" gives "Create a Kiv Note".
std::string createA(const std::string& type) {
  return localizedFormat("Create a %@",
                         "The context menuitem for creating a Kiv file. %@ will be replaced with a file type",
                         {type});
}

}  // namespace

std::optional<std::string> syncApplicationString(std::int32_t id) {
  // A new id needs its case here and a higher kSyncStringCount in the header; nothing in this
  // switch ties the two together.
  switch (id) {
    case 0:
      return LocalizedStrings::copySharedLink();
    case 1:
      return localizedString("Email Shared Link", "The context menuitem for email shared link");
    case 2: {
      // The site name becomes part of the lookup key instead of filling a placeholder, so a
      // translation has to be filed under the finished text, such as "View on kiv.com".
      const std::string site = ProductNames().websiteName;
      return localizedString("View on " + site, "The context menuitem for viewing on " + site);
    }
    case 3:
      return localizedString("Manage Collaborators", "The context menuitem for managing collaborators");
    case 4:
      return localizedString("Lock File", "The context menuitem for locking a file");
    case 5:
      return localizedString("Unlock File", "The context menuitem for unlocking a file");
    case 6:
      return localizedString("Make Available Offline",
                             "The context menuitem shown for marking a folder for offline use");
    case 7:
      return localizedString("Make Available Online Only",
                             "The context menuitem shown for unmarking a folder for offline use");
    case 8:
      return createA("Kiv Note");
    case 9:
      return createA("Kiv Riradi");
    case 10:
      return localizedString("Cannot Sync (Ignored Item)", "The context menuitem shown for ignored files");
    case 11:
      return localizedString("Cannot Sync (Problem Item)", "The context menuitem shown for problem files");
    case 12:
      return localizedString("Sync Status", "The context submenu containing mfo and un-mfo menuitems");
    case 13:
      return LocalizedStrings::share();
    case 14:
      // Unlike id 2, the name stays out of the key: the lookup uses "Archived - %@" and the
      // untranslated result is "Archived - Kiv Sync".
      return localizedFormat(
          "Archived - %@",
          "Used for the name of the Kiv Sync Archive directory, with %@ replaced with the Kiv "
          "Sync product name",
          {"Kiv Sync"});
    case 15:
      return localizedString("Search in this Folder", "The context submenu shown for searching in folder");
    case 16:
      return localizedString(
          "Refresh File",
          "The context menuitem for manually updating the file with the latest state from Kiv");
    case 17:
      return localizedString(
          "Refresh Folder",
          "The context menuitem for manually updating the folder with the latest state from Kiv");
    case 18:
      return localizedString("Send to Kiv Sign",
                             "The context menu item for sending a signature request to Kiv Sign");
    case 19:
      return localizedString("Move", "Recovery option to confirm item move from Kiv prompt");
    case 20:
      return localizedString("Cancel", "Recovery option to cancel item move from Kiv prompt");
    // For a single item. It goes through localizedString, which leaves the mark in place; a
    // translation must keep it too, or the item's name has nowhere to go.
    case 21:
      // Its "%@" is the sync application's to fill.
      return localizedString(
          "Moving %@ from Kiv Drive will remove it from Kiv for you and other collaborators. To copy instead "
          "of "
          "move, press and hold the Option key while you drag.",
          "The subtitle for the single-item removal from Kiv prompt");
    case 22:
      return localizedString("Confirm removal from Kiv", "The title for the item removal from Kiv prompt");
    case 23:
      // The plural of 21: it has no placeholder, so there is no name to fill in.
      return localizedString(
          "Moving items from Kiv Drive will remove them from Kiv for you and other collaborators. To copy "
          "instead "
          "of move, press and hold the Option key while you drag.",
          "The subtitle for the items removal from Kiv prompt");
    case 24:
      // The opposite direction from 21 and 23: here the items go into Kiv Drive.
      return localizedString(
          "Item(s) will be moved from the current location to Kiv Drive. To copy instead of move, press and "
          "hold "
          "the Option key while you drag.",
          "The subtitle for the item(s) removal from Mac prompt");
    case 25:
      return localizedString("Confirm move to Kiv Drive",
                             "The title for the item(s) removal from Mac prompt");
    case 26:
      return localizedString("Preferences", "The context menuitem for opening the preferences ui");
    case 27:
      return localizedString("Hide this File", "The context menuitem for hiding a file in Kiv Drive");
    case 28:
      return localizedString("Hide this Folder", "The context menuitem for hiding a folder in Kiv Drive");
    case 29:
      return localizedString("Hide this Content",
                             "The context menuitem for hiding a group of items in Kiv Drive");
    case 30:
      return LocalizedStrings::askKivAI();
    case 31:
      return LocalizedStrings::summarizeWithKivAI();
    case 32:
      return openWith("Claude Code");
    case 33:
      return openWith("Claude Cowork");
    case 34:
      return openWith("Cursor");
    case 35:
      return openWith("Codex");
    case 36:
      return openWith("ChatGPT");
    default:
      // Ids below 0 or above 36 end here; the empty optional tells an unknown id apart from a
      // text.
      return std::nullopt;
  }
}

}  // namespace kiv::ui
