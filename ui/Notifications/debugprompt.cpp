/*
 * Opens a developer window or first-use screen named by a debug prompt. The name is checked on the
 * calling thread, then the choice and the opening happen on the main thread.
 */
#include "ui/Notifications/debugprompt.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/FTUX/developerftux.h"
#include "ui/appdelegate.h"

namespace kiv::ui {

bool DebugPrompt::handles(std::int32_t type) {
  return type == uiipc::PromptType::DEBUG_SHOW_UI;
}

void DebugPrompt::show(const PromptData& data) {
  const auto name = data.find("name");
  if (name == data.end()) {
    LUM_LOG_ERROR << "Missing or invalid name";
    return;
  }
  LUM_LOG_INFO << "Debug prompt " << name->second;
  // The name and data are captured by value because the closure may run after the caller's data is
  // gone.
  kiv::platform::ui::Application::shared().performOnMain([name = name->second, data] {
    const auto delegate = AppDelegate::sharedInstance();
    if (name == "AX_CENTER") {
      const auto query = data.find("contextQuery");
      if (query == data.end()) {
        LUM_LOG_ERROR << "Missing or invalid contextQuery";
        return;
      }
      if (delegate && delegate->axCenterManager()) {
        delegate->axCenterManager()->showAxCenterWindow(query->second);
      }
      return;
    }
    // A missing delegate or manager also falls through to the error below.
    if (const auto ftux = delegate ? delegate->ftuxManager() : nullptr;
        ftux && showDeveloperFTUX(name, *ftux)) {
      return;
    }
    LUM_LOG_ERROR << "Unknown debug prompt";
  });
}

}  // namespace kiv::ui
