/*
 * Looks up user-visible texts in the main bundle, fills in their values and keeps the finished
 * ones. A text goes from its English key through localizedString() and, when it has placeholders,
 * on through localizedFormat(); the macro then stores the result in a static of its accessor. Both
 * functions also serve callers that keep nothing, and KnownFolderRedirectionStrings builds on
 * them. Product names come in two ways: ProductNames::of() takes those of a running application,
 * while the kept texts use a default ProductNames(), because their accessors have no application
 * to ask.
 */
#include "ui/Model/localizedstrings.h"

#include <optional>

#include "platform/foundation/bundle.h"
#include "shared/mac/localizedformat.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/knownfolderredirectionstrings.h"

// A text computed once: its expression runs on first use, under the language's one-time
// initialisation.
#define KIV_LOCALIZED_ONCE(name, ...)              \
  const std::string& LocalizedStrings::name() {    \
    static const std::string text = (__VA_ARGS__); \
    return text;                                   \
  }

namespace kiv::ui {

namespace {

// Keeps the entries below short and marks them as texts with nothing to fill in. An entry with a
// placeholder needs localizedFormat() instead, or the placeholder would be shown to the user.
std::string plain(std::string_view key, std::string_view comment) {
  return localizedString(key, comment);
}

}  // namespace

// The comment parameter is unnamed because it isn't used at run time; it stays in the signature so
// that the note for translators sits beside its key.
std::string localizedString(std::string_view key, std::string_view /*comment*/) {
  const auto bundle = kp::Bundle::main();
  // Without a main bundle the key itself is returned. Since keys are the English texts, the user
  // then still reads a sensible label, and localizedFormat() still finds its placeholders.
  return bundle ? bundle->localizedString(key, "", "") : std::string(key);
}

// Fills the arguments into the translated text, not into the key: "%@ Folder Location" is looked
// up as it stands and, with {"Kiv"}, becomes "Kiv Folder Location". Filling first would make a key
// that no string table holds. The entries below use a bare %@ only where there is a single
// argument; those with several number them, so that a translation may change their order.
std::string localizedFormat(std::string_view key, std::string_view comment,
                            const std::vector<std::string>& arguments) {
  return formatLocalized(localizedString(key, comment), arguments);
}

// Takes the names as they are at the call; a name the application changes later is seen only by
// calling again. It reads the fields without a lock, so it belongs on the main thread like the
// other uses of AppInfo.
ProductNames ProductNames::of(const AppInfo* app) {
  // No application gives the default names, so callers needn't check before they build a text.
  if (!app) {
    return {};
  }
  // Filled by position, so the order must match the members of ProductNames. The four names are
  // all texts: swapping two would still compile and put, say, the website where the company
  // belongs.
  return {app->appDisplayName, app->websiteName, app->companyName, app->kivAiFeatureDisplayName};
}

// For holders of a weak reference, such as windows that the application owns. Once the application
// is gone, lock() gives null and the default names are used.
ProductNames ProductNames::of(const std::weak_ptr<AppInfo>& app) {
  // The temporary from lock() lives until the end of the full expression, so the application can't
  // be destroyed while its names are being read. Storing only the raw pointer first and calling
  // of() in a second statement would lose that protection.
  return of(app.lock().get());
}

KIV_LOCALIZED_ONCE(close, plain("Close", "Generic Close title"))
KIV_LOCALIZED_ONCE(review, plain("Review", "Generic Review title"))
KIV_LOCALIZED_ONCE(quit, plain("Quit", "Generic Quit title"))
KIV_LOCALIZED_ONCE(ok, plain("OK", "Generic OK title"))
KIV_LOCALIZED_ONCE(gotIt, plain("Got it", "Generic Got it title"))
KIV_LOCALIZED_ONCE(cancel, plain("Cancel", "Generic Cancel title"))
KIV_LOCALIZED_ONCE(retry, plain("Retry", "Generic Retry title"))
KIV_LOCALIZED_ONCE(learnMore, plain("Learn More", "Generic Learn More title"))
KIV_LOCALIZED_ONCE(logout, plain("Log Out", "Generic Logout title"))
KIV_LOCALIZED_ONCE(showInFinder, plain("Show in Finder", "Generic Show in Finder title"))
KIV_LOCALIZED_ONCE(done, plain("Done", "Generic Done title"))
KIV_LOCALIZED_ONCE(confirm, plain("Confirm", "Generic Confirm title"))
KIV_LOCALIZED_ONCE(save, plain("Save", "Generic Save title"))
KIV_LOCALIZED_ONCE(continue_, plain("Continue", "Generic Continue title"))
KIV_LOCALIZED_ONCE(openItem, plain("Open", "Title used on a context menu item for opening an item."))
KIV_LOCALIZED_ONCE(revealInFinder,
                   plain("Reveal in Finder",
                         "Title used on a context menu item for revealing an item in Finder."))
KIV_LOCALIZED_ONCE(viewOnKivDotCom,
                   localizedFormat("View on %1$@",
                                   "Title used on a context menu item for viewing an item on the company "
                                   "website. Argument is company website",
                                   {ProductNames().websiteName}))
KIV_LOCALIZED_ONCE(copySharedLink,
                   plain("Copy Shared Link",
                         "Title used on a context menu item or a hint to inform the user that they can use a "
                         "shortcut to copy a shared link on a selected item."))
KIV_LOCALIZED_ONCE(dontAskAgain,
                   plain("Don't ask again",
                         "Label for a checkbox in a popup confirmation prompt that the user can toggle to "
                         "suppress the notification so it doesn't show in the future."))
KIV_LOCALIZED_ONCE(askKivAI,
                   localizedFormat("Ask %1$@",
                                   "Title used on a context menu item for opening AX Center. Argument is "
                                   "feature name (\"Kiv AI\")",
                                   {ProductNames().kivAiFeatureDisplayName}))
KIV_LOCALIZED_ONCE(
    preserveUnsyncedContent,
    localizedFormat("Preserve files that have not been uploaded to %@",
                    "Checkbox label for preserving unsynced files. Replaces %@ with the company name",
                    {ProductNames().companyName}))
KIV_LOCALIZED_ONCE(filesNotUploadedWontBeMoved,
                   plain("Files that have not been uploaded won't be moved to the new location.",
                         "Informational text shown when external drive is not connected during location "
                         "change; files cannot be preserved."))
KIV_LOCALIZED_ONCE(
    summarizeWithKivAI,
    localizedFormat("Summarize with %1$@",
                    "Title used on a context menu item for opening summarization in AX Center. "
                    "Argument is feature name (\"Kiv AI\")",
                    {ProductNames().kivAiFeatureDisplayName}))
KIV_LOCALIZED_ONCE(share, plain("Share", "Title used on a context menu item for share dialog"))
KIV_LOCALIZED_ONCE(back, plain("Back", "Button label that returns the user to the previous page."))
KIV_LOCALIZED_ONCE(next, plain("Next", "Button label that advances the user to the next page."))
KIV_LOCALIZED_ONCE(
    manage, plain("Manage\u2026",
                  "Button label that opens another window for changing settings for the hide and unhide "
                  "items feature. An ellipsis character is appended to the string to indicate that this "
                  "is a push button that opens another window."))
KIV_LOCALIZED_ONCE(
    change, plain("Change\u2026",
                  "Button label that opens another window for changing settings for change location "
                  "feature. An ellipsis character is appended to the string to indicate that this is a "
                  "push button that opens another window."))
KIV_LOCALIZED_ONCE(
    folderLocationTitle,
    localizedFormat("%@ Folder Location",
                    "Title shown in a user preferences window related to changing the location of "
                    "the application's folder, with %@ replaced with the company's name.",
                    {ProductNames().companyName}))
KIV_LOCALIZED_ONCE(
    folderLocationDescription,
    localizedFormat("Choose a location for your %@ folder",
                    "Explains the meaning of a preference setting related to changing the location "
                    "of the application's folder, with %@ replaced with the company's name.",
                    {ProductNames().companyName}))
KIV_LOCALIZED_ONCE(
    hideUnhideTitle,
    plain("Hide Files & Folders",
          "Title shown in a user preferences window related to choosing files and folders to hide "
          "and unhide within the application's folder"))
KIV_LOCALIZED_ONCE(
    hideUnhideDescription,
    localizedFormat("Choose which files and folders appear in your %@ folder",
                    "Explains the meaning of a preference setting related to hiding and unhiding "
                    "files and folders in the application folder, with %@ replaced with the "
                    "company's name.",
                    {ProductNames().companyName}))
KIV_LOCALIZED_ONCE(
    knownFolderRedirectionTitle,
    plain("Known Folder Redirection",
          "Title shown in a user preferences window for the Known Folder Redirection feature and "
          "in the FTUX fresh install preferences page."))
KIV_LOCALIZED_ONCE(
    knownFolderRedirectionDescription,
    localizedFormat(
        "Sync your %1$@ and %2$@ folders with %3$@",
        "Explains the meaning of the Known Folder Redirection preference setting. Used in the main "
        "preferences window and the FTUX fresh install preferences page. %1$@ is replaced with the "
        "macOS Desktop folder name, %2$@ is replaced with the macOS Documents folder name, %3$@ is "
        "replaced with the company name (e.g. 'Kiv').",
        {KnownFolderRedirectionStrings::macOSDesktopFolderName(),
         KnownFolderRedirectionStrings::macOSDocumentsFolderName(), ProductNames().companyName}))
KIV_LOCALIZED_ONCE(skipShareDialogOnCopySharedLinkTitle,
                   plain("Copy shared link",
                         "Title shown in Preferences for the Copy shared link preference."))
KIV_LOCALIZED_ONCE(
    openShareDialogOnCopySharedLinkDescription,
    plain("Open the sharing window when copying a shared link",
          "Description in Preferences for the Copy Shared Link switch. When the switch is on, Copy "
          "Shared Link opens the sharing window; when off, the link is copied without opening it."))
KIV_LOCALIZED_ONCE(
    setUp, plain("Set Up\u2026",
                 "Button label that opens another window for setting up a feature. An ellipsis character "
                 "is appended to the string to indicate that this is a push button that opens another "
                 "window."))
KIV_LOCALIZED_ONCE(HideUnhideFTUXAndReminderTitle,
                   plain("Get to your content faster",
                         "First-Time-User-Experience title to introduce the Hide/Unhide feature to users."))
KIV_LOCALIZED_ONCE(
    HideUnhideFTUXAndReminderMessage,
    localizedFormat("Hide files and folders in %@ you don't use regularly to clean up your view and "
                    "focus on what matters most.",
                    "Text located below the First-Time-User-Experience title to explain the "
                    "Hide/Unhide feature. This feature allows users to hide items they do not use "
                    "as frequently so that the remaining items are easier to find. The character "
                    "sequence %@ will be replaced with the 'Kiv' product name.",
                    {ProductNames().companyName}))

#undef KIV_LOCALIZED_ONCE

}  // namespace kiv::ui
