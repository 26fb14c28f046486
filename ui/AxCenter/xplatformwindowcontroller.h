// A native window around one hosted web application (ui/VelmarFramework), and the log handler
// that puts the host's lines into the product log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/VelmarFramework/velmarcallhandler.h"
#include "ui/VelmarFramework/xplatformlog.h"

namespace kiv::platform::ui {
class Window;
}

namespace kiv::ui {

namespace velmar {
class VelmarController;
}

// Forwards the host's lines to the product log, "[tag] " before the message when there is a tag.
class KivXPlatformLogHandler : public velmar::XPlatformLogHandler {
 public:
  void log(velmar::XPlatformLogLevel level, std::string_view message, std::string_view tag,
           std::string_view file, std::int32_t line, std::string_view function) override;
};

// Main thread only. The window is not shown until the page's first navigation has finished; every
// later finished navigation brings it to the front again. The owner calls loadTarget() on the
// controller. The window's identifier is the log tag followed by "Window", its web view's node
// the log tag followed by "WebView".
class XPlatformWindowController {
 public:
  struct Settings {
    std::shared_ptr<velmar::VelmarCallHandler> callHandler;
    std::string windowTitle;
    std::string logTag;
    int defaultWidth = 0;  // of the frame, title bar included
    int defaultHeight = 0;
    std::string resourcePath;
    std::string startupQuery;
  };
  // The title bar's height, taken from the frame to give the content area.
  static constexpr int kTitleBarHeight = 28;

  explicit XPlatformWindowController(Settings settings);
  virtual ~XPlatformWindowController();
  XPlatformWindowController(const XPlatformWindowController&) = delete;
  XPlatformWindowController& operator=(const XPlatformWindowController&) = delete;

  const std::shared_ptr<velmar::VelmarController>& controller() const { return controller_; }
  const std::shared_ptr<velmar::VelmarCallHandler>& callHandler() const { return callHandler_; }
  // Nothing only when the window could not be made.
  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  const std::string& windowTitle() const { return windowTitle_; }
  const std::string& logTag() const { return logTag_; }
  int defaultWidth() const { return defaultWidth_; }
  int defaultHeight() const { return defaultHeight_; }

 private:
  std::shared_ptr<velmar::VelmarController> controller_;
  std::shared_ptr<velmar::VelmarCallHandler> callHandler_;
  std::string windowTitle_;
  std::string logTag_;
  int defaultWidth_;
  int defaultHeight_;
  std::shared_ptr<kiv::platform::ui::Window> window_;
};

}  // namespace kiv::ui
