/*
 * Shows the clean-up window for a failed folder rename or for a state given by the test hook. Both
 * use the same "SyncCleanupWindow"; the stored request id decides whether closing it answers a
 * prompt.
 */
#include "ui/synccleanupmanager.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/Notifications/promptanswer.h"
#include "ui/localizedstrings.h"
#include "ui/stubwindows.h"

namespace kiv::ui {

SyncCleanupManager& SyncCleanupManager::shared() {
  // Allocated and never deleted, so the pointer captured by the close handler stays valid until
  // the process ends.
  static SyncCleanupManager* manager = new SyncCleanupManager;
  return *manager;
}

void SyncCleanupManager::start() {
  LUM_LOG_INFO << "SyncCleanupManager start";
  ++starts_;
}

void SyncCleanupManager::folderRenameFailed(std::int32_t requestId) {
  LUM_LOG_INFO << "Folder rename failed";
  renameRequestId_ = requestId;
  auto window = StubWindows::show("SyncCleanupWindow", ProductNames::current().appDisplayName);
  if (!answersOnClose_) {
    answersOnClose_ = true;  // the window is kept and shown again: one answer per close
    // The id is read at close time, so one handler serves later failures: closing after request 7
    // answers 7, and after a later request 8 answers 8. The reset keeps a further close silent.
    window->onClosed([this] {
      if (renameRequestId_) {
        sendPromptAnswer(*renameRequestId_, "");
        renameRequestId_.reset();
      }
    });
  }
}

bool SyncCleanupController::showState(const std::string& stateJson) {
  // Parsing without exceptions turns malformed text into a value that is no object, so it is
  // refused together with arrays and plain numbers.
  const auto state = nlohmann::json::parse(stateJson, nullptr, false);
  if (!state.is_object()) {
    return false;
  }
  SyncCleanupManager::shared().forgetRenameRequest();  // the hook's window has no handlers
  auto window = StubWindows::show("SyncCleanupWindow", ProductNames::current().appDisplayName);
  window->center();
  kiv::platform::ui::Application::shared().activate(true);
  return true;
}

}  // namespace kiv::ui
