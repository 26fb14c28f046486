/*
 * Turns the numeric reasons of sync problems into a localized description and a help link, one
 * table for the newer window and one for the legacy window. Both builders walk the same static
 * rows; for each row the site name is put into the English text, that text is looked up as the
 * translation key, and a remaining placeholder is filled from the caller's names. The link is
 * chosen separately by the row's link kind. The legacy table leaves out two reasons, rewords some
 * others and gives one reason extra details by file system. Names and translations are fixed when
 * a table is built, so a change in either needs a new table.
 */
#include "ui/Model/problemitemreasons.h"

#include <string_view>
#include <vector>

#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// What a row's "%@" or "%d" is filled with, after the lookup.
enum class ReasonFill { none, app, company, number };

// Where a row's help link leads.
enum class ReasonLink {
  misc,      // the article on error notifications, with the row's anchor
  section,   // the help section on sync problems
  barriers,  // the article on information barriers
  upgrade,   // the web application's account-upgrade page
};

// One reason with its wording, its filling and its link. The text and the fill must agree: a text
// with a placeholder needs a fill other than none, or the placeholder would be shown to the user
// as it stands.
struct ReasonRow {
  // The key of the row in both result tables. It must be unique, since a later row with the same
  // number would overwrite the earlier one.
  std::int32_t reason;
  // "{site}" stands for the web-site name, put in before the lookup.
  std::string_view text;
  // Applies to the legacy wording of the row as well, which replaces only the text.
  ReasonFill fill;
  ReasonLink link;
  // Appended to the article's address for ReasonLink::misc and ignored for the other kinds, whose
  // rows leave it empty. It carries its own "#".
  std::string_view anchor;
};

// Replaced before the lookup, unlike "%@" and "%d", so the translation key contains the real site
// name and not this token.
constexpr std::string_view kSiteToken = "{site}";
// These paths begin with a slash and are appended to the help site's base address, which must
// therefore not end in one.
constexpr std::string_view kMiscArticle =
    "/hc/articles/360043697614-Miscellaneous-Kiv-Drive-Error-Notifications";
constexpr std::string_view kSection = "/hc/sections/21356693134611";
// Ends in its own anchor, so the rows that link here give none.
constexpr std::string_view kBarriersArticle =
    "/hc/articles/9920431507603-Understanding-Information-Barriers#h_01GFVJG9THQ9V2KVNVM10T15VH";
// Passed along with each lookup, the same for all reasons and both windows.
constexpr std::string_view kReasonComment = "Problem item reason shown in the problem items window";

// Shared by the reasons 18, 20, 32 and 33, which differ only in their links. Like the texts below,
// it is also the translation key, so an edit here needs the same edit in the translations.
constexpr std::string_view kPackages = "%@ does not currently support Mac packages.";
constexpr std::string_view kGSuite =
    "File failed to upload since G Suite files cannot be created or modified locally in %@.";
constexpr std::string_view kLocalEditForbidden =
    "This type of file cannot be created or modified locally in %@.\nSuggestion: Manage this file on the web "
    "application.";
// Shared by 43 and 46. The number filled in is the reason itself, so the two read "network error
// 43" and "network error 46".
constexpr std::string_view kNetworkError =
    "The download failed due to a network error %d.\nSuggestion: Retry the download after checking your "
    "internet "
    "connection.";

// The rows of the newer window, by reason.
const std::vector<ReasonRow>& reasonRows() {
  static const std::vector<ReasonRow> table{
      {1,
       "You do not have permission to move this item.\nSuggestion: Ask the folder owner for edit access, or "
       "move "
       "the item back.",
       ReasonFill::none, ReasonLink::misc, "#lummovepermission"},
      {2,
       "This file is read-only on {site} and we could not move the file back to its original folder because "
       "the "
       "file is open or in use.\nSuggestion: Move the file to another folder.",
       ReasonFill::none, ReasonLink::misc, "#romovefailclose"},
      {3,
       "This file is read-only on {site}. We could not move the item back to its original folder because the "
       "folder no longer exists.\nSuggestion: Move the item to another folder.",
       ReasonFill::none, ReasonLink::misc, "#romovefaildelete"},
      {4,
       "You do not have permission to rename this item.\nSuggestion: Ask the folder owner for edit access, "
       "or "
       "restore the original name.",
       ReasonFill::none, ReasonLink::misc, "#lumrenamepermission"},
      {5,
       "This file is read-only on {site} and we could not rename the file to its original name because the "
       "file "
       "is open or in use.\nSuggestion: Close the file and try again.",
       ReasonFill::none, ReasonLink::misc, "#rorenamerestoreclose"},
      {6,
       "This file is read-only on {site}. We could not revert your file edit because the file is open or in "
       "use.\nSuggestion: Close the file and try again.",
       ReasonFill::none, ReasonLink::misc, "#rouploadfailclose"},
      {7,
       "You don't have sufficient permissions to edit this file. Make a copy of the file on your desktop and "
       "check with the file owner and request appropriate permissions before trying again.",
       ReasonFill::none, ReasonLink::misc, "#rouploadfail"},
      {8,
       "This item is protected by an encryption key that is not available right now.\nSuggestion: Contact "
       "your "
       "administrator.",
       ReasonFill::none, ReasonLink::section, ""},
      {9,
       "A shared subfolder cannot be made private by moving it.\nSuggestion: Move the folder back to its "
       "original location.",
       ReasonFill::none, ReasonLink::misc, "#lumcollabsubfolder"},
      {10,
       "A shared subfolder cannot be made private by moving it, and its original folder no longer "
       "exists.\nSuggestion: Move the folder to another shared folder.",
       ReasonFill::none, ReasonLink::misc, "#lumcollabsubfolderdeleted"},
      {11,
       "This item waits for another item that could not sync.\nSuggestion: Resolve the other problem items "
       "first.",
       ReasonFill::none, ReasonLink::misc, "#lumdependency"},
      {12,
       "The original file you edited was deleted on Kiv.\u00a0To ensure your changes are saved, make a copy "
       "of "
       "the file on your desktop and delete the original. Then move the newly created copy into your Kiv "
       "folder.",
       ReasonFill::none, ReasonLink::misc, "#lumdeleted"},
      {13,
       "The file is locked by a collaborator on Kiv. Find the file, right-click, and select 'Unlock File.' "
       "Before unlocking, see the person who locked it and coordinate changes with them. Retry your action "
       "after unlocking.",
       ReasonFill::none, ReasonLink::misc, "#lumlockkiv"},
      {14,
       "The file is open or locked by another application on this computer.\nSuggestion: Close the file and "
       "try again.",
       ReasonFill::none, ReasonLink::misc, "#lumlockedlocally"},
      {15, "The file is locked against downloads.\nSuggestion: Ask the person who locked it to unlock it.",
       ReasonFill::none, ReasonLink::misc, "#lumlockeddownload"},
      {16,
       "An item with the same name already exists in this folder.\nSuggestion: Rename the item and try "
       "again.",
       ReasonFill::none, ReasonLink::misc, "#lumnameinuse"},
      {17,
       "The folder could not be deleted because it is not empty.\nSuggestion: Move or delete its contents "
       "and "
       "try again.",
       ReasonFill::none, ReasonLink::misc, "#lumfoldernotempty"},
      {18, kPackages, ReasonFill::app, ReasonLink::misc, "#lummacpackagedl"},
      {19,
       "The item could not sync because of a network error.\nSuggestion: Check your internet connection and "
       "try again.",
       ReasonFill::none, ReasonLink::misc, "#lumnetwork"},
      {20, kPackages, ReasonFill::app, ReasonLink::section, ""},
      {21,
       "The file did not upload because packaged file types are not currently supported in %@.\nSuggestion: "
       "Convert the file to a single file in order for it to upload.",
       ReasonFill::app, ReasonLink::section, ""},
      {22, "This package is stored in an older format.\nSuggestion: Convert the package to a single file.",
       ReasonFill::none, ReasonLink::section, ""},
      {23,
       "The folder containing the edited file was deleted from Kiv. To ensure your changes are saved, make a "
       "copy of the file on your desktop and delete the original. Then move the newly created copy to "
       "another "
       "Kiv location.",
       ReasonFill::none, ReasonLink::misc, "#lumparent"},
      {24,
       "A folder cannot be moved into one of its own subfolders.\nSuggestion: Move the folder to another "
       "location.",
       ReasonFill::none, ReasonLink::misc, "#lumtreeloop"},
      {25,
       "A folder cannot be moved into one of its own subfolders, and its original folder no longer "
       "exists.\nSuggestion: Move the folder to another location.",
       ReasonFill::none, ReasonLink::misc, "#lumtreeloopdeleted"},
      {26, "Unable to upload this file.\nSuggestion: Make sure the file is not open or in use and try again.",
       ReasonFill::none, ReasonLink::misc, "#lumpermission"},
      {27,
       "The file could not upload because the storage quota is used up.\nSuggestion: Free up space or ask "
       "your "
       "administrator for more storage.",
       ReasonFill::none, ReasonLink::misc, "#lumquota"},
      {28,
       "Account out of storage. Upgrade to get unlimited storage and advanced business tools to securely "
       "safeguard all your personal data.",
       ReasonFill::none, ReasonLink::upgrade, ""},
      {29, "{site} is busy. Please wait and we will try again in a few minutes.", ReasonFill::none,
       ReasonLink::misc, "#lumserverbusy"},
      {30,
       "The file is larger than the largest upload allowed.\nSuggestion: Make the file smaller or split it "
       "into several files.",
       ReasonFill::none, ReasonLink::misc, "#lumtoolarge"},
      {31,
       "File size is larger than maximum size limit for this account type. Upgrade account to store larger "
       "files.",
       ReasonFill::none, ReasonLink::upgrade, ""},
      {32, kPackages, ReasonFill::app, ReasonLink::misc, "#lumfoldertransition"},
      {33, kPackages, ReasonFill::app, ReasonLink::misc, "#package_transition"},
      {34,
       "Unexpected error.\nSuggestion: Restart %@. If the problem persists, send your logs to Kiv and "
       "contact "
       "support.",
       ReasonFill::app, ReasonLink::misc, "#lumunknown"},
      {35,
       "The item's name holds characters that are not supported.\nSuggestion: Rename the item and try again.",
       ReasonFill::none, ReasonLink::misc, "#lumname"},
      {36,
       "%@ does not support this file type. To ensure your changes are saved, make a copy of the file on "
       "your "
       "desktop and delete the original. Upload and manage the copied file using the Kiv web application.",
       ReasonFill::app, ReasonLink::misc, "#lumfiletype"},
      {37, "This file type can only be managed on {site}.", ReasonFill::none, ReasonLink::misc,
       "#lumfiletype"},
      {38,
       "The file is still being processed on {site} and is not yet available for download.\nSuggestion: Wait "
       "a "
       "minute and try again.",
       ReasonFill::none, ReasonLink::section, ""},
      {39,
       "The upload failed because the file is locked on {site}.\nSuggestion: Unlock the file on {site} and "
       "try "
       "again.",
       ReasonFill::none, ReasonLink::misc, "#lumlockedlocal"},
      {40, "The download failed for an unknown reason.\nSuggestion: Try again later.", ReasonFill::none,
       ReasonLink::section, ""},
      {41, "There is not enough free space on this computer.\nSuggestion: Free up disk space and try again.",
       ReasonFill::none, ReasonLink::misc, "#lumdiskfull"},
      {42, "The file is in use by another application.\nSuggestion: Close the file and try again.",
       ReasonFill::none, ReasonLink::misc, "#lumexclusivehandle"},
      {43, kNetworkError, ReasonFill::number, ReasonLink::section, ""},
      {44, "The item could not sync because this computer is offline.\nSuggestion: Connect to the internet.",
       ReasonFill::none, ReasonLink::section, ""},
      {45,
       "The operation took too long and was stopped.\nSuggestion: Check your internet connection and try "
       "again.",
       ReasonFill::none, ReasonLink::section, ""},
      {46, kNetworkError, ReasonFill::number, ReasonLink::section, ""},
      {47, "This action is not allowed for a classified file.", ReasonFill::none, ReasonLink::section, ""},
      {48, "This action is not allowed for a file flagged as malicious.", ReasonFill::none,
       ReasonLink::section, ""},
      {49, "This action is not allowed by an access policy on {site}.", ReasonFill::none, ReasonLink::section,
       ""},
      {50,
       "This is a classified file and can't be moved.\u00a0To move the file back to its original location, "
       "please close the file.",
       ReasonFill::none, ReasonLink::section, ""},
      {51,
       "This is a classified file and can't be moved.\u00a0We could not move the item back to its original "
       "folder because the folder no longer exists.\u00a0 Please restore the original folder in order to "
       "move "
       "the file back to the original location, or delete this file if it is not needed.",
       ReasonFill::none, ReasonLink::section, ""},
      {52,
       "This is a malicious file and can't be moved.\u00a0To move the file back to its original location, "
       "please close the file.",
       ReasonFill::none, ReasonLink::misc, "#lummaliciousmoveopenfile"},
      {53,
       "This is a malicious file and can't be moved.\u00a0We could not move the item back to its original "
       "folder because the folder no longer exists.\u00a0Please restore the original folder in order to move "
       "the file back to the original location, or delete this file if it is not needed.",
       ReasonFill::none, ReasonLink::misc, "#lummaliciousmoveparentdeleted"},
      {54,
       "This file is protected by an access policy on {site}. We could not move the file back to its "
       "original "
       "folder because the file is open or in use.\nSuggestion: Close the file and try again.",
       ReasonFill::none, ReasonLink::section, ""},
      {55,
       "This file is protected by an access policy on {site}. We could not move the item back to its "
       "original "
       "folder because the folder no longer exists.\nSuggestion: Restore the original folder and try again, "
       "or "
       "delete this file if it is no longer needed.",
       ReasonFill::none, ReasonLink::section, ""},
      {56, "This classified file cannot be copied to the destination.", ReasonFill::none, ReasonLink::section,
       ""},
      {57, "This file was flagged as malicious and cannot be copied.", ReasonFill::none, ReasonLink::section,
       ""},
      {58, "This file cannot be copied to the destination due to an access policy.", ReasonFill::none,
       ReasonLink::section, ""},
      {59, kGSuite, ReasonFill::app, ReasonLink::misc, "#lumgsuiteerror"},
      {60, kLocalEditForbidden, ReasonFill::app, ReasonLink::misc, "#lumunsupportedlocaledit"},
      {61, "This content cannot be uploaded to the destination due to a security policy.", ReasonFill::none,
       ReasonLink::barriers, ""},
      {62,
       "This content cannot be uploaded to the destination due to a security policy. To ensure your changes "
       "are saved, make a copy of the file on your desktop and delete the original. Then move the newly "
       "created copy into another Kiv folder.",
       ReasonFill::none, ReasonLink::barriers, ""},
      {63, "This content cannot be copied to the destination due to a security policy.", ReasonFill::none,
       ReasonLink::barriers, ""},
      {64,
       "This content cannot be moved due to a security policy. We could not move the item back to its "
       "original "
       "folder because the folder no longer exists.\nSuggestion: Restore the original folder and try again, "
       "or "
       "move the item to another folder.",
       ReasonFill::none, ReasonLink::barriers, ""},
      {65, kGSuite, ReasonFill::app, ReasonLink::misc, "#lumgsuiteerror"},
      {66, kLocalEditForbidden, ReasonFill::app, ReasonLink::misc, "#lumunsupportedlocaledit"},
      {67, "This item can't be deleted on %@ without confirmation.", ReasonFill::company, ReasonLink::section,
       ""},
      {68, "This item can't be moved on %@ without confirmation.", ReasonFill::company, ReasonLink::section,
       ""},
      {69,
       "The move of a large folder was declined, but the folder could not be moved back because a file in it "
       "is open or in use.\nSuggestion: Close the file and move the folder back.",
       ReasonFill::none, ReasonLink::misc, "#lumlargefoldermove"},
      {70,
       "The move of a large folder was declined, but the folder could not be moved back because its original "
       "folder no longer exists.\nSuggestion: Move the folder to another location.",
       ReasonFill::none, ReasonLink::misc, "#lumlargefoldermove"},
      {71,
       "The move of a large folder was declined, but the folder could not be moved back.\nSuggestion: Move "
       "the "
       "folder back to its original location.",
       ReasonFill::none, ReasonLink::misc, "#lumlargefoldermove"},
      {72,
       "The move was declined, but the item could not be moved back because it is open or in "
       "use.\nSuggestion: Close the item and move it back.",
       ReasonFill::none, ReasonLink::misc, "#lummovedeclined"},
      {73,
       "The move was declined, but the item could not be moved back because its original folder no longer "
       "exists.\nSuggestion: Move the item to another location.",
       ReasonFill::none, ReasonLink::misc, "#lummovedeclined"},
      {74,
       "The move was declined, but the item could not be moved back.\nSuggestion: Move the item back to its "
       "original location.",
       ReasonFill::none, ReasonLink::misc, "#lummovedeclined"},
      {76, "This large file can't be uploaded to %@ without confirmation.", ReasonFill::company,
       ReasonLink::section, ""},
      {77, "Upload of this large file was cancelled.\nSuggestion: Move the file out of your %@ folder.",
       ReasonFill::app, ReasonLink::section, ""},
      {78, "The upload was cancelled.\nSuggestion: Move the file into the folder again to upload it.",
       ReasonFill::none, ReasonLink::misc, "#lumcancelled"},
  };
  return table;
}

// The rows that the legacy window words differently.
struct LegacyReasonText {
  // Must match a reason in reasonRows(); an entry for any other number has no effect, because the
  // legacy builder walks those rows.
  std::int32_t reason;
  // May hold "{site}" and a placeholder, as the entry for 36 does. The placeholder must suit the
  // fill of the main row, which stays in force.
  std::string_view text;
};
// Fill and link still come from the main row: 36 keeps the application's name and its anchor, and
// 62 keeps the link to the article on information barriers. A reason not listed here reads the
// same in both windows.
constexpr LegacyReasonText kLegacyTexts[] = {
    {7,
     "You do not have sufficient permissions to upload this file.\nSuggestion: Contact the folder owner and "
     "request access."},
    {12,
     "The original file was deleted on Kiv.\nSuggestion: Make a copy of your file and delete the original."},
    {13, "The file is locked.\nSuggestion: Unlock the file and reattempt your action."},
    {23,
     "This item's folder was deleted on Kiv.\nSuggestion: Move the item to a folder that has not been "
     "deleted."},
    {26,
     "You do not have sufficient permissions to upload this file.\nSuggestion: Contact the folder owner and "
     "request upload permissions."},
    {36, "%@ does not support this file type.\nSuggestion: Manage this file on {site}."},
    {62, "This content cannot be uploaded to the destination due to a security policy."},
};

// Replaces each "{site}" in the text, since a text may hold several: the one for reason 39 has
// two. A text without the token comes back unchanged, and an empty site name simply removes the
// token.
std::string withSiteName(std::string_view text, const std::string& site) {
  std::string out(text);
  // The search goes on behind the inserted name. Starting again at the same place would never end
  // if the name itself contained the token.
  for (auto at = out.find(kSiteToken); at != std::string::npos; at = out.find(kSiteToken, at + site.size())) {
    out.replace(at, kSiteToken.size(), site);
  }
  return out;
}

// Looked up with the English text as key, then filled: a translation keeps the placeholder.
std::string describeReason(const ReasonRow& row, std::string_view text, const ReasonTableNames& names) {
  // The text is passed apart from the row because the legacy window may word a reason differently
  // while keeping the row's fill.
  const std::string key = withSiteName(text, names.websiteName);
  switch (row.fill) {
    case ReasonFill::app:
      return localizedFormat(key, kReasonComment, {names.appDisplayName});
    case ReasonFill::company:
      return localizedFormat(key, kReasonComment, {names.companyName});
    case ReasonFill::number:
      // The placeholder here is "%d", yet the argument is handed over as text like the others. For
      // reason 43 it is "43".
      return localizedFormat(key, kReasonComment, {std::to_string(row.reason)});
    // Leaves the switch for the plain lookup below, so a text without a placeholder is never
    // treated as a format.
    case ReasonFill::none:
      break;
  }
  return localizedString(key, kReasonComment);
}

// Builds the address from the link kind alone; the reason number plays no part. Three kinds hang a
// fixed path on the help site's base address, while the upgrade page comes complete from the
// caller.
std::string reasonLinkOf(const ReasonRow& row, const ReasonTableNames& names) {
  switch (row.link) {
    case ReasonLink::misc:
      // For reason 1 this is the base address, the article's path and "#lummovepermission", which
      // opens the article at that entry.
      return names.helpSiteBaseURL + std::string(kMiscArticle) + std::string(row.anchor);
    case ReasonLink::section:
      return names.helpSiteBaseURL + std::string(kSection);
    case ReasonLink::barriers:
      return names.helpSiteBaseURL + std::string(kBarriersArticle);
    case ReasonLink::upgrade:
      return names.accountUpgradeURL;
  }
  // Each enumerator returns above, so this is reached only for a value outside the enum, and gives
  // an empty link.
  return {};
}

}  // namespace

// Builds the newer window's table, with one entry for each row: 77 in all, for the reasons 1 to 78
// without 75. Each call looks the texts up again and returns a table of its own, so a caller that
// needs it often should keep the result.
ItemStatusReasons makeItemStatusReasons(const ReasonTableNames& names) {
  ItemStatusReasons table;
  for (const ReasonRow& row : reasonRows()) {
    table[row.reason] = {{describeReason(row, row.text, names), reasonLinkOf(row, names)}};
  }
  return table;
}

// Builds the older window's table from the same rows, so a new row appears in both windows unless
// it is skipped here. Of the 77 rows 75 remain.
ItemStatusLegacyReasons makeItemStatusLegacyReasons(const ReasonTableNames& names) {
  ItemStatusLegacyReasons table;
  for (const ReasonRow& row : reasonRows()) {
    // These are also the only two rows that link to the upgrade page, so accountUpgradeURL is not
    // used in this table.
    if (row.reason == 28 || row.reason == 31) {
      continue;  // the older window never had the free-account rows
    }
    // Starts with the newer wording and is replaced only if the reason has an entry of its own.
    // Reason 1 has none and keeps its text; reason 7 gets the one about asking the folder owner
    // for access.
    std::string_view text = row.text;
    // The scan does not stop at a match, so with two entries for one reason the later would win.
    for (const auto& legacy : kLegacyTexts) {
      if (legacy.reason == row.reason) {
        text = legacy.text;
      }
    }
    // The first part is the standard description and link. The other two, for the separate file
    // systems, start out empty and stay so for every reason but 26.
    ItemStatusLegacyReasonDetail detail{{describeReason(row, text, names), reasonLinkOf(row, names)}, {}, {}};
    // For reason 26 the cause depends on the file system: the standard and kivFS details speak of
    // missing upload permission, the localFS detail of a file that is open or in use.
    if (row.reason == 26) {
      // Copied after the standard detail is complete, so both carry the legacy wording and the
      // "#lumpermission" link.
      detail.kivFS = detail.standard;
      // Takes row.text and not the local text, which by now holds the legacy wording. The result
      // is the newer window's description, but with "#lumlocked" in place of the row's own anchor.
      // Going through a temporary row lets the same two helpers build this detail too.
      const ReasonRow local{row.reason, row.text, row.fill, ReasonLink::misc, "#lumlocked"};
      detail.localFS = ItemStatusLegacyFSSpecificReasonDetail{describeReason(local, local.text, names),
                                                              reasonLinkOf(local, names)};
    }
    // The last use of detail in this pass, so its strings can be moved instead of copied.
    table[row.reason] = std::move(detail);
  }
  return table;
}

}  // namespace kiv::ui
