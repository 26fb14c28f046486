// The headless web view: records the requests, cookies, scripts and handlers it is given and lets
// a test or a driver play the page: navigations, responses, script messages, finishes and failures.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/core/webview.h"

namespace kiv::platform::ui {

// The user agent of the headless engine.
inline constexpr char kFakeUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// Main thread only, like every web view.
class FakeWebView : public WebView, public std::enable_shared_from_this<FakeWebView> {
 public:
  static std::shared_ptr<FakeWebView> create(const WebViewConfiguration& configuration);
  // The live fake with the number, or nullptr.
  static std::shared_ptr<FakeWebView> find(std::uint64_t number);
  // The live fakes, oldest first.
  static std::vector<std::shared_ptr<FakeWebView>> live();
  ~FakeWebView() override;

  void setCustomUserAgent(std::optional<std::string> userAgent) override {
    userAgent_ = std::move(userAgent);
  }
  void addUserScript(UserScript script) override { scripts_.push_back(std::move(script)); }
  void addMessageHandler(const std::string& name, std::function<void(const ScriptMessage&)> handler) override;
  void addMessageHandlerWithReply(const std::string& name,
                                  std::function<void(const ScriptMessage&, Reply reply)> handler) override;
  void registerScheme(const std::string& scheme, SchemeHandler handler) override;
  void setCookie(WebCookie cookie, std::function<void()> done) override;
  void allCookies(std::function<void(std::vector<WebCookie>)> done) override;
  // A load of an address whose scheme is served asks the scheme's handler later on the main
  // thread, and then finishes, or fails (provisional) with the handler's error.
  void load(WebRequest request) override;
  void evaluateJavaScript(
      const std::string& script,
      std::function<void(std::optional<std::string>, std::optional<WebError>)> done) override;
  void hideContextMenuItem(const std::string& identifier) override { hiddenMenuItems_.insert(identifier); }
  std::optional<std::string> url() const override { return url_; }

  // What was asked of it.
  const WebViewConfiguration& configuration() const { return configuration_; }
  const std::optional<std::string>& customUserAgent() const { return userAgent_; }
  const std::vector<UserScript>& userScripts() const { return scripts_; }
  std::vector<std::string> messageHandlerNames() const;
  std::vector<std::string> schemes() const;
  // The addresses of the scheme requests asked so far, in order.
  const std::vector<std::string>& schemeRequests() const { return schemeRequests_; }
  const std::vector<WebCookie>& cookies() const { return cookies_; }
  const std::vector<WebRequest>& requests() const { return requests_; }
  const std::vector<std::string>& evaluatedScripts() const { return evaluated_; }
  // The engine's context menu for a page, less the hidden items.
  std::vector<std::string> contextMenu() const;

  // The page's side. Each runs the owner's handlers at once (the caller is on the main thread).
  // A navigation the policy allows: in the main frame it becomes the page being loaded; a new
  // window goes to the new-window handler. Answers the policy.
  NavigationPolicy navigate(const NavigationAction& action);
  // The response to the page being loaded; when the policy cancels it, the load fails as the
  // engine fails it (WebKit error 102, provisional). Answers the policy.
  NavigationPolicy respond(int statusCode);
  // The page being loaded has finished.
  void finishLoading();
  void failLoading(const WebError& error, bool provisional);
  // Delivers to the handler of the message's name; false when none is registered. A handler with
  // reply settles through `settled` (when given), at once or later.
  bool postMessage(const ScriptMessage& message, std::function<void(const ScriptReply&)> settled = {});
  // A server challenges the page being loaded; the owner's answer is kept in challengeAnswers().
  void receiveChallenge(const AuthenticationChallenge& challenge);
  // {"method", "host", "disposition": "useCredential"|"performDefaultHandling"|"cancel", with a
  // credential "user", "passwordLength" and "identity" (its name)}, in the order answered.
  const std::vector<nlohmann::json>& challengeAnswers() const { return challengeAnswers_; }
  // The page asks for an address of a served scheme; nothing when no handler serves its scheme.
  std::optional<SchemeResponse> requestScheme(const SchemeRequest& request);
  // The answer evaluateJavaScript gives for the script (JSON text); other scripts fail.
  // "navigator.userAgent" answers the engine's agent, kFakeUserAgent, unless set.
  void setScriptResult(const std::string& script, std::string json) { results_[script] = std::move(json); }

  // {"number", "url", "userAgent", "requests": [{"url", "method", "headers": [[n, v]...],
  // "timeoutSeconds", "ignoreCaches"}], "cookies": [...], "userScripts": [...],
  // "messageHandlers": [...], "contextMenu": [...], "evaluated": [...], "schemes": [...],
  // "schemeRequests": [url...]}.
  nlohmann::json toJson() const;

  // A driver's request {"op": "web", "action", ...}: "list" answers {"webViews": [toJson()...]};
  // the others address {"number"}: "navigate" {"url", "target": "main"|"sub"|"new"} and
  // "respond" {"status"} answer {"policy": "allow"|"cancel"}; "finish"; "fail" {"domain", "code",
  // "description", "provisional"}; "message" {"name", "body": any JSON, "frameUrl", "mainFrame"}
  // answers "reply": {"result": any JSON, "error"} when a handler with reply settled in the call;
  // "challenge" {"method", "host", "port", "protocol", "realm", "secure", "issuers": [hex of DER
  // names], "proposedUser", "failures", "failureStatus"} hands the challenge to the owner later on
  // the main thread (its dialogs may run modally) and answers at once; the answers are listed as
  // "challengeAnswers" in toJson();
  // "scheme" {"url"} answers {"statusCode", "mimeType", "textEncoding", "length", "body" (text,
  // when it is UTF-8)} or {"error": {"domain", "code", "description"}}.
  // Answers {"ok": true, ...} or {"ok": false, "error"}.
  static nlohmann::json drive(const nlohmann::json& request);

 private:
  explicit FakeWebView(const WebViewConfiguration& configuration);

  WebViewConfiguration configuration_;
  std::optional<std::string> userAgent_;
  std::vector<UserScript> scripts_;
  std::map<std::string, std::function<void(const ScriptMessage&)>> handlers_;
  std::map<std::string, std::function<void(const ScriptMessage&, Reply)>> replyHandlers_;
  std::map<std::string, SchemeHandler> schemes_;
  std::vector<std::string> schemeRequests_;
  std::vector<std::string> handlerOrder_;
  std::vector<WebCookie> cookies_;
  std::vector<WebRequest> requests_;
  std::vector<std::string> evaluated_;
  std::vector<nlohmann::json> challengeAnswers_;
  std::map<std::string, std::string> results_;
  std::set<std::string> hiddenMenuItems_;
  std::optional<std::string> url_;
};

}  // namespace kiv::platform::ui
