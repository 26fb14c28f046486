// The one-time dialog that introduces hiding files and folders of the drive: when it qualifies,
// its window and content, how the user left it (for the dismissal metric), and the time of the
// next hide and unhide reminder written once it has been shown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class FPEHideUnhideFTUX : public FPEWhatsNewWindowMixIn,
                          public BaseFTUX,
                          public std::enable_shared_from_this<FPEHideUnhideFTUX> {
 public:
  static constexpr const char* kDisplayedKey = "hideUnhideFtuxDisplayed";
  static constexpr const char* kReminderSuite = "com.kiv.desktop";
  static constexpr const char* kReminderKey = "NextHideUnhideReminderTime";
  static constexpr std::chrono::seconds kReminderDelay{432000};

  FPEHideUnhideFTUX() = default;
  // Qualifies when hide and unhide was sent as on and the dialog was not shown yet.
  explicit FPEHideUnhideFTUX(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "Hide/Unhide"; }
  std::string accessibilityIdentifier() const override { return "FPEFTUXHideUnhideWindow"; }
  bool hasSlidesToDisplay() const override { return willShowHideUnhide; }
  std::function<void()> windowMetricSender(const std::weak_ptr<SyncAppLink>& link) override;
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  // The displayed flag, then the reminder time.
  void markFTUXSeen() const override;

  // For a user who saw the dialog before reminders existed: a reminder time when none is stored.
  static void backfillReminderTimestampIfNeeded();
  // `now` + 5 days as "YYYY-MM-DDTHH:MM:SSZ".
  static std::string reminderTimestamp(std::chrono::system_clock::time_point now);

  bool willShowHideUnhide = false;
  // How the dialog was left; the dialog's buttons replace it.
  std::string userResponse = "Close via title-bar";

 private:
  static void writeReminderTimestamp();
};

// The dialog's content: "Not Now" and "Start Hiding Items", which opens the hide and unhide
// settings of the owner's application; both close the window through the owner.
kiv::platform::ui::Node FPEHideUnhide(const std::shared_ptr<FPEHideUnhideFTUX>& ftux,
                                      const FTUXWindowOwner& owner);

}  // namespace kiv::ui
