// Sending logs: turns the sync application's requests and the user's menu choice into a send-logs
// dialog and the record of what the user chose, and follows the upload that comes of it in the
// log-upload window and its result dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sync_ui_types.h"
#include "ui/Feedback/feedbackalert.h"
#include "ui/IPC/syncipcdelegates.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AppInfo;
class FeedbackTransferViewController;
class SyncAppLink;

// Main thread only, except requestFeedbackWithReason().
class FeedbackManager : public SyncIPCFeedbackDelegate {
 public:
  // The application's one manager, which its start-up makes and hands to what uses it; null
  // before. Read only where the application is put together.
  static std::shared_ptr<FeedbackManager>& sharedInstance();
  // The dialogs follow the switches and the help site of `info` (the defaults without one); the
  // record and the closed log-upload window go to the sync application over the link of `link`'s
  // application (nowhere without one).
  explicit FeedbackManager(std::weak_ptr<AppInfo> info = {}, std::weak_ptr<SyncAppLink> link = {});

  // The sync application asks (on its request thread, which waits): runs the dialog of the
  // reason's mode on the main thread and gives the record of the choice, nothing when the user
  // declined.
  std::optional<uiipc::Feedback> requestFeedbackWithReason(std::int32_t reason) override;
  // A status of the log upload: opens the log-upload window when none is open and passes it on.
  void updateFeedbackStatus(const uiipc::SendFeedbackInfo& info) override;

  // Runs the mode's dialog. For the menu's mode (userRequested) the record goes to the sync
  // application with sendFeedback and nothing is returned; for the others it is returned.
  std::optional<uiipc::Feedback> showFeedbackWindow(FeedbackMode mode);

  // The mode of a reason the sync application gives; nothing for a reason it does not know (the
  // caller falls back to the crash dialog).
  static std::optional<FeedbackMode> feedbackModeForReason(std::int32_t reason);

  // The open log-upload window, if any.
  const std::shared_ptr<WindowController>& transferWindowController() const { return transferWindow_; }

  // The dialog that shows a mode (a test replaces it to answer without a window).
  using DialogRunner = std::function<FeedbackAlertInfo(FeedbackMode)>;
  void setDialogRunner(DialogRunner runner) { runDialog_ = std::move(runner); }

 private:
  void showFeedbackTransferWindow();
  void closeFeedbackTransferWindow();
  void showFeedbackComplete(bool completed, const std::string& logPath);

  const std::weak_ptr<AppInfo> info_;
  const std::weak_ptr<SyncAppLink> link_;
  DialogRunner runDialog_;
  std::shared_ptr<WindowController> transferWindow_;
  std::shared_ptr<FeedbackTransferViewController> transferViewController_;
};

}  // namespace kiv::ui
