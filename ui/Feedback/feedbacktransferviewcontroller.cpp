/*
 * Turns upload status records into the two labels and the spinner that view() draws. viewDidLoad()
 * and later reports share one path, updateWithStatus(), which filters out unknown and repeated
 * statuses before setProgressLabelTextForStatus() picks a text or calls feedbackFinishedHandler.
 * The owner has to set that handler before a finishing status arrives, or the finish goes
 * unnoticed.
 */
#include "ui/Feedback/feedbacktransferviewcontroller.h"

#include "platform/ui/core/node.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void FeedbackTransferViewController::viewDidLoad() {
  uiipc::SendFeedbackInfo start;
  start.__set_status(static_cast<uiipc::SendFeedbackStatus::type>(kFeedbackCompressing));
  start.__set_progress(0);
  start.__set_filePath("");
  // Leaves currentStatus_ at compressing, so a first report of compressing counts as a repeat and
  // changes nothing.
  updateWithStatus(start);
  animating_ = true;
}

void FeedbackTransferViewController::viewDidAppear() {
  if (auto w = window()) {
    w->setIdentifier("FeedbackTransferWindow");
    w->setTitle(localizedString("Your logs are being sent to Kiv", "Title of the log-upload window"));
  }
}

kpui::Node FeedbackTransferViewController::view() const {
  return kpui::Node(kpui::kind::kVStack, "FeedbackTransferView")
      .child(kpui::label("FeedbackTransferProgressLabel", progressLabel_))
      .child(kpui::Node(kpui::kind::kProgressRing, "FeedbackTransferProgress")
                 .prop("indeterminate", "true")
                 .prop("animating", animating_ ? "true" : "false"))
      .child(kpui::label("FeedbackTransferMessage", messageLabel_));
}

void FeedbackTransferViewController::updateWithStatus(const std::optional<uiipc::SendFeedbackInfo>& info) {
  if (!info) {
    LUM_LOG_ERROR << "Received nil feedback info";
    return;
  }
  const auto status = static_cast<std::int32_t>(info->status);
  // The range check relies on the constants being consecutive, 0 to 4: a status of 5 or -1 is
  // dropped, as is a record whose status field was not set.
  if (!info->__isset.status || status < kFeedbackCompressing || status > kFeedbackNotSentOther) {
    // A status this window does not know says nothing it could show.
    LUM_LOG_ERROR << "Ignoring feedback status " << (info->__isset.status ? std::to_string(status) : "none");
    return;
  }
  // This also keeps a repeated finishing status, such as 2 after 2, from calling the handler
  // again.
  if (currentStatus_ && *currentStatus_ == status) {
    LUM_LOG_INFO << "Attempted to set status to same status: " << status;
    return;
  }
  LUM_LOG_INFO << "Update feedback transfer to " << status << " with progress " << info->progress;
  currentStatus_ = status;
  setProgressLabelTextForStatus(status, info->__isset.filePath ? info->filePath : std::string());
  messageLabel_ = localizedString("Please wait while we send your logs.", "Message of the log-upload window");
}

void FeedbackTransferViewController::setProgressLabelTextForStatus(std::int32_t status,
                                                                   const std::string& filePath) {
  switch (status) {
    case kFeedbackCompressing:
      progressLabel_ = localizedString("Compressing log files..", "Log-upload window while compressing");
      break;
    case kFeedbackSending:
      progressLabel_ = localizedString("Sending...", "Log-upload window while sending");
      break;
    // Statuses 2, 3 and 4 end here. Only 2 counts as completed; 3 and 4 are both reported as
    // false, and the path tells whether a copy of the logs was kept.
    default:
      if (feedbackFinishedHandler) {
        // The handler closes this window: keep it alive through the call.
        const FinishedHandler handler = feedbackFinishedHandler;
        handler(status == kFeedbackSent, filePath);
      }
      break;
  }
}

}  // namespace kiv::ui
