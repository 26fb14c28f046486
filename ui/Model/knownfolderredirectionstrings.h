// The user-visible texts of known-folder redirection: the names of the two folders, the setup,
// progress, success and error texts, the external-drive warnings and the texts of the three
// redirection prompts.
#pragma once

#include <string>

namespace kiv::ui {

// Each text is looked up (and filled) once, on first use from any thread, and kept for the life of
// the process; preservedContentMessage() is made at every call.
struct KnownFolderRedirectionStrings {
  // The fixed, untranslated name of the folder that holds the redirected folders in the drive.
  static constexpr const char* kRedirectedFoldersName = "Kiv Drive Redirected Folders";

  static const std::string& macOSDesktopFolderName();
  static const std::string& macOSDocumentsFolderName();
  static const std::string& setupTitle();
  static const std::string& setupDescription();
  static const std::string& settingUpMessage();
  static const std::string& stoppingMessage();
  static const std::string& successTitle();
  static const std::string& detailsButtonLabel();
  static const std::string& successMessage();
  static const std::string& parentDeletedReleasingMessage();
  static const std::string& parentDeletedRemotelyMessage();
  static const std::string& errorDefault();
  static const std::string& errorDisable();
  static const std::string& errorMigrationInterrupted();
  static const std::string& unavailableExternalDriveMessage();
  static const std::string& unavailableExternalDriveKFRActiveMessage();
  // Marked-up text ("<b>", "<link>") for LUMUIHelper::linkString(); the path is escaped, so that
  // a folder name holding markup shows as written and makes no tag or link.
  static std::string preservedContentMessage(const std::string& folderPath);
};

}  // namespace kiv::ui
