// The prompts of the session that open a window of their own or a dialog after which the prompt
// manager answers itself: the kernel-extension windows (9, 10), the older product's folder
// rename (16), the reset and preserved-content dialogs (23 to 26) and the version-blocked alerts
// (46, 47). A path a prompt names is revealed in the file viewer, never opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/Model/lumuihelper.h"
#include "ui/Notifications/promptanswer.h"
#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

class AppContext;
class KextInstallWindowController;
class KextRestartController;

class PromptDialogs {
 public:
  using Closed = PromptDialogWindows::Closed;

  // The dialogs that answer go up among `windows`, which must outlive this; their help links and the
  // quit go to the application of `context`.
  PromptDialogs(PromptDialogWindows& windows, std::weak_ptr<AppContext> context)
      : windows_(windows), context_(std::move(context)) {}

  static bool handles(std::int32_t type);

  // On the prompt manager's thread, returning at once: the windows and dialogs go to the main
  // queue, and a dialog's prompt is answered when the user closes it. Missing data is logged at
  // error level and the prompt is neither shown nor answered.
  void show(std::int32_t type, const PromptData& data, std::int32_t requestId, bool silentReset);

  // The dialogs themselves, main thread: each shows its window for the application `context` (its
  // names, its link for metrics and browser failures) and calls `closed` with the answer to send
  // once the user closed it.
  static void showResetContent(const std::optional<std::string>& path, bool silentReset,
                               const std::weak_ptr<AppContext>& context, Closed closed);
  static void showMountVolumeChangedPreservedContent(const std::string& path, Closed closed);
  static void showPreservedUnsyncedContent(const std::string& path, const std::weak_ptr<AppContext>& context,
                                           Closed closed);
  // "Learn More" opens the article below `supportSite`.
  static void showApiVersionBlockedAlert(const LinkString& messageText, const std::string& supportSite,
                                         const std::weak_ptr<AppContext>& context,
                                         std::function<void()> closed);
  // Main thread: the kernel-extension windows; the load-failure alert goes up among the windows
  // and asks the sync application to quit when it closes.
  void postKextDialog();
  void showKextLoadFailedDialog(Closed closed);

  // Main thread.
  bool showedKextInstructions() const { return showedKextInstructions_; }

 private:
  PromptDialogWindows& windows_;
  const std::weak_ptr<AppContext> context_;
  std::shared_ptr<KextInstallWindowController> kextWindowController_;
  std::shared_ptr<KextRestartController> kextRestartController_;
  bool showedKextInstructions_ = false;
};

}  // namespace kiv::ui
