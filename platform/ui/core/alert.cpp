#include "platform/ui/core/alert.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

int Alert::runModal() {
  if (buttons_.empty()) {
    buttons_.push_back("OK");
  }
  return Application::shared().runModal(*this);
}

nlohmann::json Alert::toJson() const {
  return {{"messageText", messageText}, {"informativeText", informativeText}, {"buttons", buttons_}};
}

}  // namespace kiv::platform::ui
