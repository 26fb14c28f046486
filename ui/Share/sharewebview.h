// The web view of the share dialog: the address of the service's share page for one item, the
// request with the dialog's access token, the page's cookies and scripts, and the checks on every
// navigation, new window, script message and clipboard write the page asks for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/core/webview.h"
#include "sync_ui_enums.h"
#include "ui/Model/webappurls.h"
#include "ui/Views/webviewdelegate.h"

namespace kiv::ui {

using ShareFailureReason = uiipc::ShareFailureReason::type;

// The service's web domains: a page may open or copy https addresses on these hosts and below.
inline constexpr std::string_view kServiceWebDomains[] = {"kiv.com", "kiv.net", "kivusercontent.com",
                                                          "kivcdn.net", "kiv.app"};
// The names the page posts to.
inline constexpr char kShareWindowCloseHandler[] = "windowClose";
inline constexpr char kShareCopyToClipboardHandler[] = "copyToClipboard";
inline constexpr char kShareUSMErrorHandler[] = "onUSMError";
inline constexpr char kShareUSMMetricHandler[] = "sendUSMMetric";
inline constexpr char kShareEmailSharedLinkHandler[] = "emailSharedLink";

// Main thread only. Holds no state of its own beyond its fields: makeWebView() builds the web
// view, which lives with the dialog's window.
class ShareWebView {
 public:
  // The capability text the page reads from the "app_versions" cookie.
  static const std::string appVersions;

  // The web view's delegate and the handler of every script message the page posts.
  class Coordinator : public WebViewDelegate, public std::enable_shared_from_this<Coordinator> {
   public:
    std::optional<std::string> currentURL;
    std::optional<std::string> userAgent;
    std::function<void()> onWindowClose;
    std::function<void(ShareFailureReason)> onNavigationError;
    std::function<void()> onNavigationFinished;
    std::function<void(const std::string&)> onEmailSharedLink;
    // Opens links for the window's application, whose link also takes the window's metrics.
    OpenInSystemBrowser openInSystemBrowser;
    bool didCancelNavigationByPolicy = false;
    bool failureReported = false;
    std::string itemId;
    std::string itemType;
    std::string trustedMessageSourceUrl;
    bool usmErrorMetricsSent = false;

    kiv::platform::ui::NavigationPolicy decidePolicy(
        const kiv::platform::ui::NavigationAction& action) override;
    kiv::platform::ui::NavigationPolicy decidePolicy(
        const kiv::platform::ui::NavigationResponse& response) override;
    // The page asks for a new window: opened in the browser when allowed, never in a second view.
    void createWebView(const kiv::platform::ui::NavigationAction& action) override;
    void didFinish(const std::string& url) override;
    void didFail(const kiv::platform::ui::WebError& error, bool provisional) override;
    void didReceive(const kiv::platform::ui::ScriptMessage& message) override;

    // Same scheme and host as the share page (compared exactly); ports and paths are not compared.
    bool isFromTrustedOrigin(const std::optional<std::string>& url) const;
    // A mailto address, or an https address on one of the service's web domains.
    static bool isAllowedUrl(const std::string& url);
    // Nothing when the failure is to be ignored.
    std::optional<ShareFailureReason> getFailureReason(const kiv::platform::ui::WebError& error) const;
    void handleWebViewError(const kiv::platform::ui::WebError& error);
    // Hands the first failure to the dialog; later ones are only logged.
    void reportNavigationError(ShareFailureReason reason);
  };

  std::string itemId;
  std::string itemType;
  std::string action;
  std::optional<std::string> userAgent;
  std::string token;
  std::string languageCode;
  std::string webAppDomain;
  std::string webAppKivDriveContentSharingPath;
  std::optional<std::string> webAppUrlOverride;  // carried, not read
  std::function<void()> onWindowClose;
  std::function<void(ShareFailureReason)> onNavigationError;
  std::function<void()> onNavigationFinished;
  std::function<void(const std::string&)> onEmailSharedLink;
  OpenInSystemBrowser openInSystemBrowser;

  std::shared_ptr<Coordinator> makeCoordinator() const;
  // Builds the configured web view and starts loading once the cookies are set. A request whose
  // values form no address reports SERVER_ERROR (later, on the main thread) and loads nothing.
  std::shared_ptr<kiv::platform::ui::WebView> makeWebView(
      const std::shared_ptr<Coordinator>& coordinator) const;
  // The share page's address with the item, its type and the action as query values, each
  // percent-encoded so that no value can add or change a query item; nothing when the domain or
  // path make no address.
  std::optional<std::string> getUrl() const;
  kiv::platform::ui::WebRequest buildRequest(const std::string& url) const;
  // Sets the three cookies, then calls `completion` on the main thread.
  void setCookies(const std::shared_ptr<kiv::platform::ui::WebView>& webView,
                  std::function<void()> completion) const;
  void addCookieToWebView(const std::shared_ptr<kiv::platform::ui::WebView>& webView,
                          const std::string& cookieName, const std::string& cookieValue, bool showValueInLogs,
                          std::function<void()> completion) const;
  // The scripts injected into the page, in order, with the handler each posts to.
  std::vector<std::pair<std::string, std::string>> userScripts() const;
};

}  // namespace kiv::ui
