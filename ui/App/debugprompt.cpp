/*
 * Shows a window on demand for the sync application's tests. show() checks the prompt's "name" on
 * the calling thread, then moves to the main thread, where the name is compared with one window
 * after another and the first match ends the search. Each branch reads its own further keys from
 * the prompt data. Only the pop-over branch sends an answer back, through showPopover().
 */
#include "ui/App/debugprompt.h"

#include <random>

#include "platform/ui/core/application.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/AxCenter/axcentermanager.h"
#include "ui/FTUX/developerftux.h"
#include "ui/Model/appcontext.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/Notifications/promptanswer.h"
#include "ui/SyncCleanup/synccleanupmanager.h"
#include "ui/Update/updatefailedcontroller.h"

namespace kiv::ui {

namespace {

// Queues the named "what's new" pop-over and answers "queued" under request id 0, whatever the
// prompt's id: the sync application's test reads it there.
void showPopover(const PromptData& data, const std::shared_ptr<AppContext>& delegate) {
  // The type is checked before the manager is looked up, so a wrong type is logged as such even
  // when start-up has not finished.
  const auto type = data.find("popover_type");
  if (type == data.end()) {
    LUM_LOG_ERROR << "Missing or invalid popover_type";
    return;
  }
  // Left without a value on purpose of the branches below: each known name sets it and an unknown
  // one returns, so it is never read unset. A new name must set it too.
  PopoverNotificationType popover;
  if (type->second == "sendToSignFTUX") {
    popover = PopoverNotificationType::sendToSignFTUX;
  } else if (type->second == "thumbnailsFTUX") {
    popover = PopoverNotificationType::thumbnailsFTUX;
  } else {
    LUM_LOG_ERROR << "Unknown pop-over notification type";
    return;
  }
  const auto popovers = delegate ? delegate->popoverNotificationManager() : nullptr;
  if (!popovers) {
    LUM_LOG_ERROR << "No pop-over notifications before start-up has finished";
    return;
  }
  popovers->queueShow(popover, {});
  // Sent only after queueShow() has been called. The error paths above return without an answer,
  // so a test waiting for "queued" must allow for none coming.
  sendPromptAnswer(delegate, 0, "queued");
}

}  // namespace

bool DebugPrompt::handles(std::int32_t type) {
  return type == uiipc::PromptType::DEBUG_SHOW_UI;
}

void DebugPrompt::show(const PromptData& data, std::weak_ptr<AppContext> context) {
  const auto name = data.find("name");
  if (name == data.end()) {
    LUM_LOG_ERROR << "Missing or invalid name";
    return;
  }
  LUM_LOG_INFO << "Debug prompt " << kiv::logging::LogValue{name->second};
  // The block holds its own copies of the name and the data, because the caller's may be gone when
  // it runs. The context stays weak until the block locks it, so a waiting prompt does not keep
  // the application alive.
  kiv::platform::ui::Application::shared().performOnMain(
      [name = name->second, data, context = std::move(context)] {
        const auto delegate = context.lock();
        if (name == "AX_CENTER") {
          const auto query = data.find("contextQuery");
          if (query == data.end()) {
            LUM_LOG_ERROR << "Missing or invalid contextQuery";
            return;
          }
          // A missing application or manager ends the prompt without a log line, unlike a missing
          // contextQuery.
          if (delegate && delegate->axCenterManager()) {
            delegate->axCenterManager()->showAxCenterWindow(query->second);
          }
          return;
        }
        // showDeveloperFTUX() returns true when it has taken the name. Without an onboarding
        // manager it is not asked, so its names fall through and end as "Unknown debug prompt".
        if (const auto ftux = delegate ? delegate->ftuxManager() : nullptr;
            ftux && showDeveloperFTUX(name, *ftux)) {
          return;
        }
        if (name == "UPDATE_FAILED") {
          std::random_device random;
          // Two random numbers joined by a dot, for example "123.456", so that repeated prompts
          // practically never name the same version.
          const std::string version = std::to_string(random()) + "." + std::to_string(random());
          UpdateFailedController::postUpdateFailedDialog(delegate, version, UpdateFailureTime::afterRestart);
          return;
        }
        if (name == "SYNC_CLEANUP_UI") {
          const auto state = data.find("state");
          if (state == data.end()) {
            LUM_LOG_ERROR << "Missing or invalid state";
          } else if (!SyncCleanupController::showState(state->second, delegate)) {
            LUM_LOG_ERROR << "Failed to decode state " << kiv::logging::LogValue{state->second};
          }
          return;
        }
        if (name == "PopoverNotification") {
          showPopover(data, delegate);
          return;
        }
        LUM_LOG_ERROR << "Unknown debug prompt";
      });
}

}  // namespace kiv::ui
