// The owner of a web view as the web view sees it: one object that decides its navigations and
// hears its loads, failures, script messages and challenges. attach() hands every callback of the
// web view to the delegate, held weakly: a callback that finds it gone cancels or does nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/core/webview.h"

namespace kiv::ui {

// Main thread only, like the web view.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;

  virtual kiv::platform::ui::NavigationPolicy decidePolicy(const kiv::platform::ui::NavigationAction&) {
    return kiv::platform::ui::NavigationPolicy::allow;
  }
  virtual kiv::platform::ui::NavigationPolicy decidePolicy(const kiv::platform::ui::NavigationResponse&) {
    return kiv::platform::ui::NavigationPolicy::allow;
  }
  // The page asks for a new window; no second web view is made.
  virtual void createWebView(const kiv::platform::ui::NavigationAction&) {}
  virtual void didFinish(const std::string& url) { (void)url; }
  virtual void didFail(const kiv::platform::ui::WebError&, bool provisional) { (void)provisional; }
  virtual void didReceive(const kiv::platform::ui::ScriptMessage&) {}
  // Default handling unless overridden.
  virtual void didReceiveChallenge(const kiv::platform::ui::AuthenticationChallenge&,
                                   kiv::platform::ui::WebView::ChallengeCompletion completion) {
    completion(kiv::platform::ui::ChallengeDisposition::performDefaultHandling, std::nullopt);
  }

  // Sets the web view's policies and handlers to the delegate's.
  static void attach(kiv::platform::ui::WebView& webView, const std::weak_ptr<WebViewDelegate>& delegate);
  // Hands the page's messages to `name` to the delegate's didReceive().
  static void addMessageHandler(kiv::platform::ui::WebView& webView, const std::string& name,
                                const std::weak_ptr<WebViewDelegate>& delegate);
};

}  // namespace kiv::ui
