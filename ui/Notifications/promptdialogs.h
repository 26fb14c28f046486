// The prompts of the session that open a window of their own or a modal dialog after which the
// prompt manager answers itself: the kernel-extension windows (9, 10), the older product's folder
// rename (16), the reset and preserved-content dialogs (23 to 26) and the version-blocked alerts
// (46, 47). A path a prompt names is revealed in the file viewer, never opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/Notifications/promptcatalogue.h"
#include "ui/lumuihelper.h"

namespace kiv::ui {

class KextInstallWindowController;
class KextRestartController;

class PromptDialogs {
 public:
  static bool handles(std::int32_t type);

  // On the prompt manager's thread: the windows go to the main queue; the modal dialogs run
  // there while this thread waits, and then it answers the prompt. Missing data is logged at error
  // level and the prompt is neither shown nor answered.
  void show(std::int32_t type, const PromptData& data, std::int32_t requestId, bool silentReset);

  // The dialogs themselves, main thread; each gives the answer to send.
  static std::string showResetContent(const std::optional<std::string>& path, bool silentReset);
  static std::string showMountVolumeChangedPreservedContent(const std::string& path);
  static std::string showPreservedUnsyncedContent(const std::string& path);
  static void showApiVersionBlockedAlert(const LinkString& messageText);
  // Main thread: the kernel-extension windows.
  void postKextDialog();
  void showKextLoadFailedDialog();

  // Main thread.
  bool showedKextInstructions() const { return showedKextInstructions_; }

 private:
  std::shared_ptr<KextInstallWindowController> kextWindowController_;
  std::shared_ptr<KextRestartController> kextRestartController_;
  bool showedKextInstructions_ = false;
};

}  // namespace kiv::ui
