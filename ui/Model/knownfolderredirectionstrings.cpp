/*
 * Defines the texts of known-folder redirection, most of them as function-local statics written by
 * one macro. A text that mentions the two folders or the Details button calls those texts' own
 * functions inside its initialiser, so they are made on demand and callers need follow no order.
 * These calls must never form a circle, because re-entering a static's initialisation is undefined
 * behaviour. LocalizedStrings takes the folder names from here, so a text here must not in turn
 * use a LocalizedStrings text that depends on them.
 */
#include "ui/Model/knownfolderredirectionstrings.h"

#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"

// Expands to the whole member function, which is why its uses end without a semicolon and must
// stand inside kiv::ui. The first caller runs the expression while other threads wait; if it
// throws, nothing is kept and the next call tries again. After that the text is fixed: a change of
// language or names shows only in a new process.
#define KIV_KFR_TEXT_ONCE(name, ...)                         \
  const std::string& KnownFolderRedirectionStrings::name() { \
    static const std::string text = (__VA_ARGS__);           \
    return text;                                             \
  }

namespace kiv::ui {

namespace {

using S = KnownFolderRedirectionStrings;

// For texts without placeholders. The result isn't passed through the formatter, so a "%1$@" in
// such a text would reach the user as written; use kfrFormat() for those. The comment is a note
// for translators and has no effect on the result.
std::string kfrText(std::string_view key, std::string_view comment) {
  return localizedString(key, comment);
}

// Looks up the translation first and fills it afterwards, so the string tables hold the text with
// its placeholders. The values go by position: the first stands for %1$@, the second for %2$@.
// Numbered placeholders let a translation put the folders in another order, but the list passed
// here must keep the order that the translators' comment describes.
std::string kfrFormat(std::string_view key, std::string_view comment,
                      const std::vector<std::string>& values) {
  return localizedFormat(key, comment, values);
}

}  // namespace

KIV_KFR_TEXT_ONCE(macOSDesktopFolderName,
                  kfrText("Desktop",
                          "The macOS Desktop folder name, which is used in descriptions for the Known Folder "
                          "Redirection feature."))
KIV_KFR_TEXT_ONCE(
    macOSDocumentsFolderName,
    kfrText("Documents",
            "The macOS Documents folder name, which is used in descriptions for the Known Folder "
            "Redirection feature."))
KIV_KFR_TEXT_ONCE(setupTitle, kfrText("Set Up Known Folder Redirection",
                                      "Title of the Known Folder Redirection setup window."))
KIV_KFR_TEXT_ONCE(
    setupDescription,
    kfrFormat("Your %1$@ and %2$@ folders will sync with %3$@. All contents will upload to the "
              "cloud, and any changes\u2014like edits or deletions\u2014will automatically stay "
              "in sync.",
              "Description in the Known Folder Redirection setup window. %1$@ is the Desktop "
              "folder name, %2$@ the Documents folder name, %3$@ the company name.",
              {S::macOSDesktopFolderName(), S::macOSDocumentsFolderName(), ProductNames().companyName}))
KIV_KFR_TEXT_ONCE(
    settingUpMessage,
    kfrText("Setting up Known Folder Redirection. You will receive a confirmation when setup is "
            "complete.",
            "Progress text in the setup window while the folders are being redirected."))
KIV_KFR_TEXT_ONCE(
    stoppingMessage,
    kfrFormat("Stopping syncing of your folders. Your unsynced content in %1$@ and %2$@ will be "
              "preserved.",
              "Progress text in the setup window while redirection is being turned off. %1$@ "
              "is the Desktop folder name, %2$@ the Documents folder name.",
              {S::macOSDesktopFolderName(), S::macOSDocumentsFolderName()}))
KIV_KFR_TEXT_ONCE(successTitle, kfrText("Known Folder Redirection Successful",
                                        "Title of the window shown when the folders have been redirected."))
KIV_KFR_TEXT_ONCE(detailsButtonLabel,
                  kfrText("Details", "Button of the success window that opens the transfers window."))
KIV_KFR_TEXT_ONCE(successMessage,
                  kfrFormat("Your %1$@ and %2$@ folders have been redirected under the folder \"%3$@\". The "
                            "contents of these folders will begin syncing to %4$@. See \"%5$@\" to view the "
                            "syncing progress.",
                            "Message of the success window. %1$@ is the Desktop folder name, %2$@ the "
                            "Documents folder name, %3$@ the fixed name of the redirected folders' folder, "
                            "%4$@ the company name, %5$@ the label of the Details button.",
                            {S::macOSDesktopFolderName(), S::macOSDocumentsFolderName(),
                             S::kRedirectedFoldersName, ProductNames().companyName, S::detailsButtonLabel()}))
KIV_KFR_TEXT_ONCE(parentDeletedReleasingMessage,
                  kfrFormat("Your %1$@ & %2$@ backup folder was deleted on " + ProductNames().websiteName +
                                ". Turn off backup to keep using these folders on this Mac.",
                            "Alert text when the redirected folders' folder was deleted in the cloud and "
                            "redirection must be turned off. %1$@ is the Desktop folder name, %2$@ the "
                            "Documents folder name.",
                            {S::macOSDesktopFolderName(), S::macOSDocumentsFolderName()}))
KIV_KFR_TEXT_ONCE(parentDeletedRemotelyMessage,
                  kfrFormat("%1$@ and %2$@ are no longer redirected. \"%3$@\" was deleted on %4$@, so those "
                            "folders were released from Known Folder Redirection.",
                            "Alert text after the folders were released because their folder was deleted in "
                            "the cloud. %1$@ is the Desktop folder name, %2$@ the Documents folder name, "
                            "%3$@ the fixed name of the redirected folders' folder, %4$@ the company name.",
                            {S::macOSDesktopFolderName(), S::macOSDocumentsFolderName(),
                             S::kRedirectedFoldersName, ProductNames().companyName}))
KIV_KFR_TEXT_ONCE(
    errorDefault,
    kfrFormat("An error occurred when setting up Known Folder Redirection. Please try again. If "
              "the issue persists, please contact %@ Support.",
              "Error window text when Known Folder Redirection could not be set up. %@ is the "
              "company name.",
              {ProductNames().companyName}))
KIV_KFR_TEXT_ONCE(errorDisable,
                  kfrText("An error occurred when stopping Known Folder Redirection. Please try again.",
                          "Error window text when Known Folder Redirection could not be turned off."))
KIV_KFR_TEXT_ONCE(errorMigrationInterrupted,
                  kfrText("Migration was interrupted. Please try again.",
                          "Error window text when moving the folders was interrupted."))
KIV_KFR_TEXT_ONCE(
    unavailableExternalDriveMessage,
    kfrText("External Drive, which is incompatible with Known Folder Redirection, is enabled. To "
            "enable Known Folder Redirection, please disable External Drive first.",
            "Banner of the setup window while the drive is on an external volume."))
KIV_KFR_TEXT_ONCE(
    unavailableExternalDriveKFRActiveMessage,
    kfrText("Known Folder Redirection, which is incompatible with External Drive, is enabled. To "
            "enable External Drive, please disable Known Folder Redirection first.",
            "Banner of the storage-location window while Known Folder Redirection is on."))

std::string KnownFolderRedirectionStrings::preservedContentMessage(const std::string& folderPath) {
  // Made at each call because the path is an argument; a static would keep the first path for
  // good. The values are escaped one by one before they are filled in, while the format is left
  // alone: escaping the finished text would also turn its own <b> and <link> into visible
  // characters and lose the bold title and the link. The folder and company names get the same
  // treatment, so that an "&" or "<" in a translation or name can't disturb the markup. A
  // translation must keep both tag pairs.
  return kfrFormat(
      "<b>Review your archived files</b>\n\nFiles from your %1$@ and %2$@ folders that could not "
      "be synced to %3$@ have been archived at:\n<link>%4$@</link>",
      "Alert text after Known Folder Redirection was turned off and unsynced files were "
      "archived. Text between <b></b> is bold, text between <link></link> a link to the folder. "
      "%1$@ is the Desktop folder name, %2$@ the Documents folder name, %3$@ the company name, "
      "%4$@ the folder's path.",
      {LUMUIHelper::escaped(macOSDesktopFolderName()), LUMUIHelper::escaped(macOSDocumentsFolderName()),
       LUMUIHelper::escaped(ProductNames().companyName), LUMUIHelper::escaped(folderPath)});
}

}  // namespace kiv::ui
