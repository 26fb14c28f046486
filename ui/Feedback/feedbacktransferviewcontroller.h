// The log-upload window's content: what the sync application reports of the logs it compresses and
// sends, until a finishing status hands over to the result dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sync_ui_types.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

// The statuses of a log upload (KivIPCSendFeedbackStatus).
inline constexpr std::int32_t kFeedbackCompressing = 0;
inline constexpr std::int32_t kFeedbackSending = 1;
inline constexpr std::int32_t kFeedbackSent = 2;
inline constexpr std::int32_t kFeedbackNotSent = 3;
inline constexpr std::int32_t kFeedbackNotSentOther = 4;

// Main thread only.
class FeedbackTransferViewController : public ViewController {
 public:
  // Told once a finishing status arrived: whether the logs were sent, and where their copy is.
  using FinishedHandler = std::function<void(bool completed, const std::string& logPath)>;

  // Starts at the compressing status, the indicator spinning without a measure.
  void viewDidLoad();
  // Titles the window and gives it its identifier.
  void viewDidAppear() override;
  kiv::platform::ui::Node view() const override;

  // A status record: a status already shown is ignored, whatever its progress.
  void updateWithStatus(const std::optional<uiipc::SendFeedbackInfo>& info);

  std::optional<std::int32_t> currentStatus() const { return currentStatus_; }
  FinishedHandler feedbackFinishedHandler;

 private:
  void setProgressLabelTextForStatus(std::int32_t status, const std::string& filePath);

  std::string progressLabel_;
  std::string messageLabel_;
  bool animating_ = false;
  std::optional<std::int32_t> currentStatus_;
};

}  // namespace kiv::ui
