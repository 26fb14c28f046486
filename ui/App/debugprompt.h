// The sync application's test hook (prompt type 17, DEBUG_SHOW_UI): shows the window that the
// prompt's data "name" names. Each window's owner adds its name to show().
#pragma once

#include <cstdint>
#include <memory>

#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

class AppContext;

struct DebugPrompt {
  static bool handles(std::int32_t type);
  // Any thread: logs the name and shows the named window on the main thread. Unknown names and
  // missing data are logged at error level and ignored; nothing is answered. The windows are those
  // of the application of `context`.
  static void show(const PromptData& data, std::weak_ptr<AppContext> context);
};

}  // namespace kiv::ui
