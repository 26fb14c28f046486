/*
 * Asks a web view for navigator.userAgent and caches the answer with the product token appended. A
 * cached agent reaches the handler before the call returns; otherwise the handler runs from the
 * script callback. A failure leaves the cache empty, so the next call asks again.
 */
#include "ui/Views/loginuseragent.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/ui/core/webview.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

std::optional<std::string> LoginUserAgent::defaultUserAgent;

void LoginUserAgent::determineDefaultUserAgent(const std::string& appVersion,
                                               std::function<void(std::optional<std::string>)> handler) {
  if (defaultUserAgent) {
    handler(defaultUserAgent);
    return;
  }
  LUM_LOG_INFO << "Determine user agent";
  auto webView = kiv::platform::ui::WebView::create();
  // The web view lives until it has answered.
  webView->evaluateJavaScript("navigator.userAgent", [webView, appVersion, handler = std::move(handler)](
                                                         std::optional<std::string> result,
                                                         std::optional<kiv::platform::ui::WebError> error) {
    // The result is parsed as JSON, where a string stands in quotes. With exceptions off,
    // malformed text becomes a discarded value, which is_string() rejects just as it does the null
    // used for a missing result.
    const auto value = result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json();
    if (!value.is_string()) {
      if (error) {
        LUM_LOG_ERROR << "Cannot determine the user agent: " << error->description << " (" << error->code
                      << ")";
      }
      handler(std::nullopt);
      return;
    }
    const std::string own = value.get<std::string>();
    defaultUserAgent = own + " KivDrive/" + appVersion;
    LUM_LOG_INFO << "Using default user agent " << own;
    handler(defaultUserAgent);
  });
}

}  // namespace kiv::ui
