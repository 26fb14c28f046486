/*
 * Puts a send-logs question to the user and routes the answer by who asked.
 * requestFeedbackWithReason() maps a number to a mode and moves to the main thread, where
 * showFeedbackWindow() runs the dialog and builds a record, which goes back to the waiting caller
 * or, for userRequested, out over link_. Upload statuses come in separately through
 * updateFeedbackStatus(), which opens the window on demand and feeds its controller. A finishing
 * status returns through feedbackFinishedHandler, which closes the window and shows the result
 * alert. transferWindow_ and transferViewController_ are set and cleared together.
 */
#include "ui/Feedback/feedbackmanager.h"

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/Feedback/feedbacktransferviewcontroller.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Model/synclink.h"
#include "ui/Views/alert.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// A mode listed here yields a record with reset set and the user's own choice of logs and
// sysdiagnose. A mode left out falls to the default, and its record asks for logs without a reset,
// so a new mode that needs a reset has to be added to this list.
bool isOneClickResetMode(FeedbackMode mode) {
  using M = FeedbackMode;
  switch (mode) {
    case M::fpeReuploaderDetected:
    case M::fpeDomainDetectedOnNewInstall:
    case M::fpeBackingStoreIdentityMismatch:
    case M::fpeDomainMismatch:
    case M::fpeDBMismatchStateDetected:
    case M::fpeItemTypeMismatch:
    case M::fpeMaxItemCountForWorkingSetExceeded:
    case M::fpeParentTypeNotFolder:
    case M::fpeFetchContentsForItemOnFolder:
    case M::fpeCrashWithTarnelDBCorrupt:
    case M::fpeCrashWithEngineTarnelOutOfSync:
    case M::fpeCrashWithEngineTarnelDBInconsistency:
    case M::crashWithRemoteResetRequested:
    case M::failedToRegisterFpeForExternalDrive:
    case M::failedToGetStateStorePathForExternalDrive:
    case M::incompleteLogoutDetected:
      return true;
    default:
      return false;
  }
}

uiipc::Feedback feedbackRecord(bool sendLogs, bool sendSysdiagnose, bool checkboxChecked, bool reset) {
  uiipc::Feedback feedback;
  feedback.__set_sendLogs(sendLogs);
  feedback.__set_sendSysdiagnose(sendSysdiagnose);
  feedback.__set_checkboxChecked(checkboxChecked);
  feedback.__set_reset(reset);
  // No dialog result feeds this field: a record made here does not ask for a logout.
  feedback.__set_logout(false);
  return feedback;
}

}  // namespace

std::shared_ptr<FeedbackManager>& FeedbackManager::sharedInstance() {
  static auto* manager = new std::shared_ptr<FeedbackManager>;  // never destroyed: dialogs may end late
  return *manager;
}

FeedbackManager::FeedbackManager(std::weak_ptr<AppInfo> info, std::weak_ptr<SyncAppLink> link)
    : info_(std::move(info)),
      link_(std::move(link)),
      runDialog_([info = info_, link = link_](FeedbackMode mode) {
        // The runner holds its own weak pointers, not the manager. The pointer from lock() is a
        // temporary that lives until the whole return expression is done, so the AppInfo stays
        // alive while the dialog runs.
        return FeedbackAlert::runWithMode(mode, info.lock().get(), link);
      }) {}

// Reasons and modes are numbered differently, so ranges are shifted before the cast. The casts
// depend on the numeric values of FeedbackMode: reordering its enumerators would change what a
// reason means. Numbers in the gaps, such as 9, 32 to 34 or 39 to 43, give nothing, as do negative
// ones.
std::optional<FeedbackMode> FeedbackManager::feedbackModeForReason(std::int32_t reason) {
  if (reason == 0 || reason == 1) {
    return static_cast<FeedbackMode>(reason);
  }
  // Shifted up by one, which skips mode value 2: reason 2 becomes 3 and reason 8 becomes 9.
  if (reason >= 2 && reason <= 8) {
    return static_cast<FeedbackMode>(reason + 1);
  }
  if (reason >= 10 && reason <= 31) {
    return static_cast<FeedbackMode>(reason);
  }
  // Shifted down by three to follow straight on from 31: reason 35 becomes 32 and reason 38
  // becomes 35.
  if (reason >= 35 && reason <= 38) {
    return static_cast<FeedbackMode>(reason - 3);
  }
  if (reason == 44) {
    return FeedbackMode::incompleteLogoutDetected;
  }
  return std::nullopt;
}

std::optional<uiipc::Feedback> FeedbackManager::requestFeedbackWithReason(std::int32_t reason) {
  auto mode = feedbackModeForReason(reason);
  if (!mode) {
    LUM_LOG_ERROR << "Unknown feedback reason: " << reason << ", defaulting to crash";
    mode = FeedbackMode::crash;
  }
  std::optional<uiipc::Feedback> feedback;
  // The lambda writes to locals of this frame by reference, which holds because the call returns
  // only after the lambda has run on the main thread.
  kpui::Application::shared().performOnMainAndWait([&] { feedback = showFeedbackWindow(*mode); });
  return feedback;
}

std::optional<uiipc::Feedback> FeedbackManager::showFeedbackWindow(FeedbackMode mode) {
  LUM_LOG_INFO << "Presenting feedback dialog in mode " << caseName(mode) << ".";
  const FeedbackAlertInfo result = runDialog_(mode);
  if (!result.accepted) {
    return std::nullopt;
  }
  LUM_LOG_INFO << "Sending feedback to engine.";
  // Outside the reset modes the user decides only whether to accept and the checkbox: logs are
  // requested and a sysdiagnose is not, whatever the result says about them.
  const uiipc::Feedback feedback =
      isOneClickResetMode(mode)
          ? feedbackRecord(result.sendLogs, result.sendSysdiagnose, result.checkboxChecked, true)
          : feedbackRecord(true, false, result.checkboxChecked, false);
  // For the other modes the record travels back as the return value, so sending it here as well
  // would deliver it twice.
  if (mode != FeedbackMode::userRequested) {
    return feedback;
  }
  if (auto client = synclink::client(link_)) {
    try {
      client->call([&](auto& c) { c.sendFeedback(feedback); });
    } catch (const std::exception& e) {
      // A failed send is logged and goes no further: the caller gets nothing, just as after a
      // declined dialog or a successful send.
      LUM_LOG_ERROR << "Send feedback failed: " << e.what();
    }
  }
  return std::nullopt;
}

void FeedbackManager::updateFeedbackStatus(const uiipc::SendFeedbackInfo& info) {
  if (!transferWindow_) {
    showFeedbackTransferWindow();
  }
  // Held here: a finishing status closes the window and lets go of its controller mid-call.
  const auto content = transferViewController_;
  // Both are still null when the window could not be created. The status is then dropped, and the
  // next one tries to open a window again.
  if (!transferWindow_ || !content) {
    LUM_LOG_ERROR << "Failed to get feedback transfer controls";
    return;
  }
  content->updateWithStatus(info);
}

void FeedbackManager::showFeedbackTransferWindow() {
  auto content = std::make_shared<FeedbackTransferViewController>();
  auto controller =
      std::make_shared<WindowController>(kpui::Window::create("FeedbackTransferWindow"), content);
  if (!controller->window()) {
    LUM_LOG_ERROR << "Failed to setup feedback transfer window";
    return;
  }
  // Puts the first text in place. The starting status is not a finishing one, so the handler set
  // below is not needed yet.
  content->viewDidLoad();
  content->feedbackFinishedHandler = [this](bool completed, const std::string& logPath) {
    closeFeedbackTransferWindow();
    showFeedbackComplete(completed, logPath);
  };
  // A window the user closed is gone: a later status opens a new one.
  std::weak_ptr<WindowController> weak = controller;
  // The callback keeps a weak pointer because the controller holds the window: a strong one would
  // make a cycle. The comparison with transferWindow_ keeps the late closing of an old window from
  // dropping a newer one.
  controller->window()->onClosed([this, weak] {
    if (auto closed = weak.lock(); closed && closed == transferWindow_) {
      transferWindow_.reset();
      transferViewController_.reset();
    }
  });
  controller->window()->center();
  controller->showWindow();
  transferWindow_ = std::move(controller);
  transferViewController_ = std::move(content);
}

void FeedbackManager::closeFeedbackTransferWindow() {
  // Moving the pointer out empties the member before the window closes, so the onClosed callback
  // finds no match and a later status opens a new window. The local keeps the controller alive
  // through close().
  const auto controller = std::move(transferWindow_);
  transferViewController_.reset();
  if (controller && controller->window()) {
    controller->window()->close();
  }
}

void FeedbackManager::showFeedbackComplete(bool completed, const std::string& logPath) {
  const std::string support = FeedbackAlert::supportURL(info_.lock().get());
  Alert alert;
  alert.setAccessibilityIdentifier("FeedbackCompleteAlertWindow");
  if (completed) {
    // The tag names in the text must match the keys of the list, here "link", also in
    // translations.
    alert.setMessageText(LUMUIHelper::linkString(
        localizedString("Your logs have been sent successfully. If you do not have an open support case with "
                        "Kiv, please create one <link>here</link> so someone can follow up with you. A "
                        "support case is required to investigate this issue.",
                        "Message after the logs were sent"),
        {{"link", support}}));
  } else if (!logPath.empty()) {
    alert.setMessageText(LUMUIHelper::linkString(
        localizedString("We were unable to send your logs to Kiv.\n\nIf you do not have an open support case "
                        "with Kiv, please create one <support-link>here</support-link> so someone can follow "
                        "up with you. A support case is required to investigate this issue.\n\nA compressed "
                        "copy of your logs can be found <logs-link>here</logs-link>.",
                        "Message when the logs could not be sent and a copy was kept"),
        {{"support-link", support}, {"logs-link", fileURLForPath(logPath, false)}}));
  } else {
    alert.setMessageText(LUMUIHelper::linkString(
        localizedString("We were unable to send your logs to Kiv.\n\nIf you do not have an open support case "
                        "with Kiv, please create one <link>here</link> so someone can follow up with you. A "
                        "support case is required to investigate this issue.",
                        "Message when the logs could not be sent"),
        {{"link", support}}));
  }
  alert.setOkButtonText(LocalizedStrings::close());
  // Once the alert is answered, with whichever button, the sync application is told. The callback
  // carries a copy of the link and does not need the manager; without a client nothing is sent.
  alert.showWindow([link = link_](Alert::Button) {
    auto client = synclink::client(link);
    if (!client) {
      return;
    }
    try {
      client->call([](auto& c) { c.sendFeedbackTransferClosed(); });
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "sendFeedbackTransferClosed error: " << e.what();
    }
  });
}

}  // namespace kiv::ui
