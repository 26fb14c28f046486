/*
 * Wraps a hosted web page in a native window and passes the host's log lines to the product
 * logger. The constructor sets up logging, then the page's controller, then the window, whose
 * content refers to the controller's web view by number. Loading is started from outside through
 * controller(); the window stays hidden until the navigation callback shows it.
 */
#include "ui/AxCenter/xplatformwindowcontroller.h"

#include <algorithm>

#include "platform/kivlogger/kivlogger.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/webview.h"
#include "platform/ui/core/window.h"
#include "ui/VelmarFramework/velmarcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void KivXPlatformLogHandler::log(velmar::XPlatformLogLevel level, std::string_view message,
                                 std::string_view tag, std::string_view file, std::int32_t line,
                                 std::string_view function) {
  const std::string text =
      tag.empty() ? std::string(message) : "[" + std::string(tag) + "] " + std::string(message);
  // A string_view need not end in a NUL, so copies are made for the C strings passed below.
  const std::string fileText(file);
  const std::string functionText(function);
  kiv::platform::kivlogger::KivLogMessage(static_cast<int>(level) + 1, fileText.c_str(), line,
                                          functionText.c_str(), text);
}

XPlatformWindowController::XPlatformWindowController(Settings settings)
    : callHandler_(std::move(settings.callHandler)),
      windowTitle_(std::move(settings.windowTitle)),
      logTag_(std::move(settings.logTag)),
      defaultWidth_(settings.defaultWidth),
      defaultHeight_(settings.defaultHeight) {
  velmar::XPlatformLog::configure(std::make_shared<KivXPlatformLogHandler>());
  // The handler and tag are read from the members because the initialisers moved them out of
  // settings; the path and query were not moved.
  controller_ = std::make_shared<velmar::VelmarController>(callHandler_, settings.resourcePath,
                                                           settings.startupQuery, logTag_);
  controller_->setupHandler();

  window_ = kpui::Window::create(logTag_ + "Window");
  window_->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable |
                        kpui::Window::kResizable);
  // A 600 point frame leaves 600 - 28 = 572 for the content; a frame lower than the title bar
  // gives 0, not a negative height.
  window_->setContentSize(defaultWidth_, std::max(0, defaultHeight_ - kTitleBarHeight));
  window_->setTitle(windowTitle_);
  const std::string webViewNumber = std::to_string(controller_->getWebView()->number());
  window_->setContent([id = logTag_ + "WebView", webViewNumber] {
    return kpui::Node(kpui::kind::kWeb, id).prop("webView", webViewNumber).prop("resizes", "width height");
  });
  window_->center();
  // Held weakly, so a navigation that finishes after the window has gone does nothing.
  controller_->onNavigationFinished = [weak = std::weak_ptr<kpui::Window>(window_)] {
    if (auto window = weak.lock()) {
      window->show();
    }
  };
}

XPlatformWindowController::~XPlatformWindowController() = default;

}  // namespace kiv::ui
