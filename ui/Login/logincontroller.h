// The sign-in window: the service's sign-in pages in an embedded web view with a private data
// store, the error view with its retry, the page's challenges, the automatic sign-in, and the
// authorization code taken from the redirect page and handed to the sync application as the
// LOGIN prompt's answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Login/autologin.h"
#include "ui/Login/baselogincontroller.h"
#include "ui/Login/challengeprompt.h"
#include "ui/Login/devicetrust.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Views/webviewdelegate.h"

namespace kiv::ui {

class SyncAppLink;

// The error view: a text that is a format with one "%@" for the error, and the retry button.
class LoginErrorController {
 public:
  LoginErrorController(std::string underlyingError, std::function<void()> retryHandler);
  kiv::platform::ui::Node view() const;
  void retry() const;

  const std::string& underlyingError() const { return underlyingError_; }
  // The text field's text once the view has loaded.
  const std::string& underlyingErrorText() const { return text_; }

 private:
  std::string underlyingError_;
  std::function<void()> retryHandler_;
  std::string text_;
};

// Main thread only. Made by the prompt manager for each LOGIN prompt of a flow other than the
// external browser's.
class LoginController : public BaseLoginController, public WebViewDelegate {
 public:
  // `appVersion` goes into the sign-in page's user agent and `names` into its title; the answers
  // and the window's metrics go over the link of `link`'s application.
  static std::shared_ptr<LoginController> create(std::string appVersion, ProductNames names,
                                                 std::weak_ptr<SyncAppLink> link);

  void showWindowForRequest(const LoginRequest& request) override;

  // WebViewDelegate.
  kiv::platform::ui::NavigationPolicy decidePolicy(
      const kiv::platform::ui::NavigationAction& action) override;
  void createWebView(const kiv::platform::ui::NavigationAction& action) override;
  void didFinish(const std::string& url) override;
  void didFail(const kiv::platform::ui::WebError& error, bool provisional) override;
  void didReceive(const kiv::platform::ui::ScriptMessage& message) override;
  void didReceiveChallenge(const kiv::platform::ui::AuthenticationChallenge& challenge,
                           kiv::platform::ui::WebView::ChallengeCompletion completion) override;

  // Allowed by "LoginUrlSchemes" (comma-separated) when set, else http, https, about and data.
  static bool isURLSchemeAllowed(const std::string& url);
  // Whether credentials may go into the page at `url`: an https page on the sign-in host and port.
  bool mayInjectCredentials(const std::string& url) const;
  // Whether `url` is an https page on the host and port of `signInURL`.
  static bool isSignInServicePage(const std::string& url, const std::string& signInURL);

  void showLogin();
  void showError(const std::string& message);

  const std::shared_ptr<kiv::platform::ui::WebView>& webView() const { return webView_; }
  const std::shared_ptr<LoginErrorController>& errorController() const { return errorController_; }
  const std::optional<AutoLogin>& autoLogin() const { return autoLogin_; }
  const std::optional<std::string>& defaultUserAgent() const { return defaultUserAgent_; }
  const std::optional<std::string>& legacyUserAgent() const { return legacyUserAgent_; }

  // Where the answer goes: the link the controller was made with unless a test says.
  void setClientProvider(std::function<std::shared_ptr<UIToSyncConnection>()> provider) {
    clientProvider_ = std::move(provider);
  }

 private:
  LoginController(std::string appVersion, ProductNames names, std::weak_ptr<SyncAppLink> link);
  void loadWindow();
  std::shared_ptr<kiv::platform::ui::WebView> makeWebView();
  void navigateToLoginUrl();
  // After the policy allowed the navigation: the code, when the address carries one, is handed on.
  void processNavigation(const std::string& url, std::uint64_t webViewNumber);
  void sendCode(const std::string& code);
  void promptToAllowUnsupportedURL(const std::string& url);
  kiv::platform::ui::Node content() const;
  std::shared_ptr<UIToSyncConnection> client() const;

  std::shared_ptr<kiv::platform::ui::WebView> webView_;
  std::optional<AutoLogin> autoLogin_;
  std::shared_ptr<LoginErrorController> errorController_;
  std::optional<ChallengePrompt> challengePrompt_;
  DeviceTrust deviceTrust_;
  std::optional<std::string> defaultUserAgent_;
  std::optional<std::string> legacyUserAgent_;
  std::function<std::shared_ptr<UIToSyncConnection>()> clientProvider_;
  const std::string appVersion_;
  const ProductNames names_;
  const std::weak_ptr<SyncAppLink> link_;
};

}  // namespace kiv::ui
