// The texts that many windows, menus and prompts share, and the one way this application looks a
// user-visible text up: the main bundle's string table with the English text as key, so that an
// untranslated key is itself the text shown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ui {

// The translation of `key` in the main bundle's default table, or the key itself. `comment`
// tells translators what the text is; it is not looked up.
std::string localizedString(std::string_view key, std::string_view comment);

// localizedString(key) used as a format: "%@", "%N$@" and "%d" take the arguments in turn or by
// position. Neither the translation nor an argument is ever read as a printf format.
std::string localizedFormat(std::string_view key, std::string_view comment,
                            const std::vector<std::string>& arguments);

class AppInfo;

// The product names that texts are filled with; as made, the product's own.
struct ProductNames {
  std::string appDisplayName = "Kiv Drive";
  std::string websiteName = "kiv.com";
  std::string companyName = "Kiv";
  std::string kivAiFeatureDisplayName = "Kiv AI";
  // The names of the application `app` (the caller's own); the product's own when it is gone.
  static ProductNames of(const AppInfo* app);
  static ProductNames of(const std::weak_ptr<AppInfo>& app);
};

// Each text is looked up (and filled with the product's own names) once, on first use from any
// thread, and kept for the life of the process.
struct LocalizedStrings {
  static const std::string& close();
  static const std::string& review();
  static const std::string& quit();
  static const std::string& ok();
  static const std::string& gotIt();
  static const std::string& cancel();
  static const std::string& retry();
  static const std::string& learnMore();
  static const std::string& logout();
  static const std::string& showInFinder();
  static const std::string& done();
  static const std::string& confirm();
  static const std::string& save();
  static const std::string& continue_();  // "continue" is taken by the language
  static const std::string& openItem();
  static const std::string& revealInFinder();
  static const std::string& viewOnKivDotCom();
  static const std::string& copySharedLink();
  static const std::string& dontAskAgain();
  static const std::string& askKivAI();
  static const std::string& preserveUnsyncedContent();
  static const std::string& filesNotUploadedWontBeMoved();
  static const std::string& summarizeWithKivAI();
  static const std::string& share();
  static const std::string& back();
  static const std::string& next();
  static const std::string& manage();
  static const std::string& change();
  static const std::string& folderLocationTitle();
  static const std::string& folderLocationDescription();
  static const std::string& hideUnhideTitle();
  static const std::string& hideUnhideDescription();
  static const std::string& knownFolderRedirectionTitle();
  static const std::string& knownFolderRedirectionDescription();
  static const std::string& skipShareDialogOnCopySharedLinkTitle();
  static const std::string& openShareDialogOnCopySharedLinkDescription();
  static const std::string& setUp();
  static const std::string& HideUnhideFTUXAndReminderTitle();
  static const std::string& HideUnhideFTUXAndReminderMessage();
};

}  // namespace kiv::ui
