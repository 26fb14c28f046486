// The windows whose contents come later (the update-failed dialog, the older product's clean-up
// window, the folder the menu opens): each is a plain window with its identifier, and every
// request is recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kiv::platform::ui {
class Window;
}

namespace kiv::ui {

// Main thread only.
class StubWindows {
 public:
  // Shows (or brings forward) the window with the identifier and records the request.
  static std::shared_ptr<kiv::platform::ui::Window> show(const std::string& identifier,
                                                         const std::string& title);
  // Closes it when shown.
  static void close(const std::string& identifier);
  static bool isVisible(const std::string& identifier);
  // Every request so far, oldest first.
  static std::vector<std::string> requests();
  static void clearRequests();
};

}  // namespace kiv::ui
