// Hosts one web application of the bundle in a web view: serves its files under the private
// scheme, and forwards the page's bridge calls ("NativeBridge" without reply,
// "NativeBridgeWithReturn" with one) to the application's call handler. Only the application's
// own page may call: messages from other frames or origins are refused, main-frame navigations
// elsewhere are cancelled, and web links go to the browser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ui/core/webview.h"
#include "ui/VelmarFramework/velmarcallhandler.h"
#include "ui/VelmarFramework/velmarschemehandler.h"

namespace kiv::ui::velmar {

inline constexpr char kNativeBridge[] = "NativeBridge";
inline constexpr char kNativeBridgeWithReturn[] = "NativeBridgeWithReturn";

// Main thread only. Made with std::make_shared: the web view's handlers hold it weakly.
class VelmarController : public std::enable_shared_from_this<VelmarController> {
 public:
  VelmarController(std::shared_ptr<VelmarCallHandler> callHandler, std::string resourcePath,
                   const std::string& startupQuery, std::string logTag);
  VelmarController(const VelmarController&) = delete;
  VelmarController& operator=(const VelmarController&) = delete;

  // Called after every finished main-frame navigation.
  std::function<void()> onNavigationFinished;
  std::shared_ptr<VelmarCallHandler> callHandler;

  // Registers the bridge's two handlers on the web view; once per controller.
  void setupHandler();
  // The web view, made on first use with the scheme handler and the navigation policy.
  std::shared_ptr<kiv::platform::ui::WebView> getWebView();
  // Loads the entry address (a time-out of 60 seconds).
  void loadTarget();

  // The function name and the arguments (always an object) of a bridge message; throws
  // VelmarControllerError when the body is no object or names no function.
  std::pair<std::string, nlohmann::json> deserializeMessage(
      const kiv::platform::ui::ScriptMessage& message) const;
  // A "NativeBridge" message.
  void userContentController(const kiv::platform::ui::ScriptMessage& message);
  // A "NativeBridgeWithReturn" message: `reply` is called exactly once, before this returns.
  void userContentController(const kiv::platform::ui::ScriptMessage& message,
                             const kiv::platform::ui::WebView::Reply& reply);

  const VelmarSchemeHandler& schemeHandler() const { return *schemeHandler_; }
  const std::string& logTag() const { return logTag_; }

  // White space and line breaks trimmed, then every leading "?" dropped.
  static std::string normalizeStartupQuery(std::string_view query);
  // Whether the address is the application's own origin (kivdrivexplat://localhost).
  static bool isApplicationAddress(const std::optional<std::string>& url);

 private:
  kiv::platform::ui::NavigationPolicy decideNavigation(
      const kiv::platform::ui::NavigationAction& action) const;
  // Whether the message comes from the application's page in the main frame; logs a refusal.
  bool accepts(const kiv::platform::ui::ScriptMessage& message) const;

  std::shared_ptr<kiv::platform::ui::WebView> webView_;
  std::shared_ptr<const VelmarSchemeHandler> schemeHandler_;
  std::string logTag_;
};

}  // namespace kiv::ui::velmar
