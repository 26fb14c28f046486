/*
 * Routes a web view's callbacks to one delegate object. Each callback captures a weak pointer and
 * locks it when called, so the web view does not keep the delegate alive, but the delegate cannot
 * vanish during a call. Callbacks that owe an answer have a fallback for a missing delegate.
 */
#include "ui/Views/webviewdelegate.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void WebViewDelegate::attach(kpui::WebView& webView, const std::weak_ptr<WebViewDelegate>& delegate) {
  webView.setNavigationPolicy([delegate](const kpui::NavigationAction& action) {
    auto d = delegate.lock();
    // With no delegate left to decide, the navigation is refused.
    return d ? d->decidePolicy(action) : kpui::NavigationPolicy::cancel;
  });
  webView.setResponsePolicy([delegate](const kpui::NavigationResponse& response) {
    auto d = delegate.lock();
    return d ? d->decidePolicy(response) : kpui::NavigationPolicy::cancel;
  });
  webView.setNewWindowHandler([delegate](const kpui::NavigationAction& action) {
    if (auto d = delegate.lock()) {
      d->createWebView(action);
    }
  });
  webView.onFinished([delegate](const std::string& url) {
    if (auto d = delegate.lock()) {
      d->didFinish(url);
    }
  });
  webView.onFailed([delegate](const kpui::WebError& error, bool provisional) {
    if (auto d = delegate.lock()) {
      d->didFail(error, provisional);
    }
  });
  webView.setChallengeHandler([delegate](const kpui::AuthenticationChallenge& challenge,
                                         kpui::WebView::ChallengeCompletion completion) {
    if (auto d = delegate.lock()) {
      d->didReceiveChallenge(challenge, std::move(completion));
    } else if (completion) {
      // The challenge is answered even without a delegate, so the web view is not left waiting for
      // a decision.
      completion(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    }
  });
}

void WebViewDelegate::addMessageHandler(kpui::WebView& webView, const std::string& name,
                                        const std::weak_ptr<WebViewDelegate>& delegate) {
  // Registered separately from attach(), once per name; the different names all arrive at the same
  // didReceive().
  webView.addMessageHandler(name, [delegate](const kpui::ScriptMessage& message) {
    if (auto d = delegate.lock()) {
      d->didReceive(message);
    }
  });
}

}  // namespace kiv::ui
