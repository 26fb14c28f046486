/*
 * Decides at construction whether the hide and unhide dialog qualifies, builds its window on
 * request and records how the user left it. The buttons store their answer in `userResponse`
 * before closing the window, and the metric callback reads that field only when it runs, so a
 * button press replaces the title-bar default in what is sent. Callbacks hold the item weakly: it
 * has to be owned by a shared_ptr for them to reach it. Marking the dialog seen writes the
 * displayed flag and then a reminder time in another defaults suite, and the backfill supplies
 * that time when only the flag is there.
 */
#include "ui/FTUX/hideunhideftux.h"

#include <ctime>

#include "platform/defaults/userdefaults.h"
#include "shared/logging/lumlog.h"
#include "ui/FTUX/ftuxviews.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

// `__isset` tells a field that was sent from one left at its default, so a feature that was not
// sent counts as off. The stored flag is read once, here; setting it later does not change an item
// that already exists.
FPEHideUnhideFTUX::FPEHideUnhideFTUX(const uiipc::EngineFeatures& engineFeatures)
    : willShowHideUnhide(engineFeatures.__isset.hideUnhideEnabled && engineFeatures.hideUnhideEnabled &&
                         !ftuxdefaults::isSet(kDisplayedKey)) {}

// The item is looked up, and `userResponse` read, when the callback runs and not when it is made.
// If the item is gone by then, no metric is sent.
std::function<void()> FPEHideUnhideFTUX::windowMetricSender(const std::weak_ptr<SyncAppLink>& link) {
  std::weak_ptr<FPEHideUnhideFTUX> weak = weak_from_this();
  return [weak, link] {
    if (auto self = weak.lock()) {
      Metrics::send(link, Metrics::MetricName::hideUnhideFtuxDismissed,
                    {{Metrics::MetricParam::user_response, self->userResponse}}, 1);
    }
  };
}

std::shared_ptr<WindowController> FPEHideUnhideFTUX::createWindowController(const FTUXWindowOwner& owner) {
  if (!willShowHideUnhide) {
    return nullptr;
  }
  std::weak_ptr<FPEHideUnhideFTUX> weak = weak_from_this();
  // The builder can run after this call, so it copies `owner` and looks the item up again; a lost
  // item gives an empty box.
  return createWhatsNewWindowController([weak, owner] {
    auto self = weak.lock();
    return self ? FPEHideUnhide(self, owner) : kpui::Node(kpui::kind::kBox, {});
  });
}

void FPEHideUnhideFTUX::markFTUXSeen() const {
  // If the reminder write fails, the flag stays set without a time, which is the state the
  // backfill looks for.
  ftuxdefaults::set(kDisplayedKey);
  writeReminderTimestamp();
}

std::string FPEHideUnhideFTUX::reminderTimestamp(std::chrono::system_clock::time_point now) {
  // 432000 s is 5 × 86400 s, so noon UTC on 30 January gives "-02-04T12:00:00Z" after the year.
  // The conversion below is in UTC, which the closing Z requires.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now + kReminderDelay);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void FPEHideUnhideFTUX::writeReminderTimestamp() {
  const std::string text = reminderTimestamp(std::chrono::system_clock::now());
  auto suite = kp::UserDefaults::suite(kReminderSuite);
  if (!suite) {
    LUM_LOG_WARNING << "Failed to access UserDefaults for suite: " << kReminderSuite;
    return;
  }
  suite->set(kReminderKey, kp::Value(text));
}

void FPEHideUnhideFTUX::backfillReminderTimestampIfNeeded() {
  if (!ftuxdefaults::isSet(kDisplayedKey)) {
    return;
  }
  auto suite = kp::UserDefaults::suite(kReminderSuite);
  // A stored time is kept, so calling this again does not push the reminder back.
  if (suite && suite->string(kReminderKey)) {
    return;
  }
  if (!suite) {
    LUM_LOG_WARNING << "Failed to access UserDefaults for suite: " << kReminderSuite;
  }
  LUM_LOG_INFO << "Backfilling NextHideUnhideReminderTime for user who already saw Hide/Unhide FTUX";
  writeReminderTimestamp();
}

kpui::Node FPEHideUnhide(const std::shared_ptr<FPEHideUnhideFTUX>& ftux, const FTUXWindowOwner& owner) {
  std::weak_ptr<FPEHideUnhideFTUX> weak = ftux;
  auto notNow = [weak, owner] {
    if (auto item = weak.lock()) {
      item->userResponse = "Close via dialog button";
    }
    // Outside the check above, so the button closes the window even when the item is gone.
    owner.close();
  };
  auto openPreferences = [weak, owner] {
    // The settings open only if the application context is alive and has a manager. The metric,
    // the stored answer and the closing do not depend on that.
    const auto delegate = owner.context.lock();
    if (const auto manager = delegate ? delegate->hideUnhideManager() : nullptr) {
      manager->showHideUnhideSettings();
    }
    Metrics::send(owner.context, Metrics::MetricName::hideUnhidePreferencesOpened,
                  {{Metrics::MetricParam::user_response, "Opened from FTUX"}}, 1);
    if (auto item = weak.lock()) {
      item->userResponse = "Set up in Preferences";
    }
    owner.close();
  };
  return FTUXModalWindow(
      FTUXImageData{"hideUnhide.gif", 426, true, "FPEFTUXHideUnhideAnimation"},
      LocalizedStrings::HideUnhideFTUXAndReminderTitle(),
      LocalizedStrings::HideUnhideFTUXAndReminderMessage(),
      {FTUXCancelButton(localizedString("Not Now", ""), notNow, "FPEFTUXHideUnhideCloseButton"),
       FTUXConfirmButton(localizedString("Start Hiding Items", ""), openPreferences,
                         "FPEFTUXHideUnhidePreferencesButton")});
}

}  // namespace kiv::ui
