// The base of the objects that own one window hosting a view (the preferences, known-folder,
// storage-location and move-back windows): it keeps the window while it is up, acts as its
// delegate and drops it when the window closes.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/core/window.h"

namespace kiv::ui {

// Main thread only. Owners are made with std::make_shared (the window's close handler reaches the
// owner weakly).
class BaseHostingWindow : public std::enable_shared_from_this<BaseHostingWindow> {
 public:
  virtual ~BaseHostingWindow() = default;

  // The owned window; null when closed.
  const std::shared_ptr<kiv::platform::ui::Window>& windowController() const { return windowController_; }

  // Called after one of this owner's windows closed; drops windowController() when it is that window.
  virtual void windowWillClose(const kiv::platform::ui::Window& window);

 protected:
  // The usual preparation of a hosted window: the style mask as given (resizing removed), a
  // transparent title bar, the title, the accessibility identifier and a centred position, with
  // this owner as its delegate. The window is not shown.
  std::shared_ptr<kiv::platform::ui::Window> makeHostedWindow(const std::string& identifier,
                                                              const std::string& title,
                                                              std::uint64_t styleMask);
  // Makes the window key and front and activates the application ignoring other applications.
  static void bringForward(const std::shared_ptr<kiv::platform::ui::Window>& window);
  // Closes the owned window, if any (its close handler then drops it).
  void closeWindow();

  std::shared_ptr<kiv::platform::ui::Window> windowController_;
};

}  // namespace kiv::ui
