/*
 * Holds what all backends share: the factory create() asks for a web view, and the calls by which
 * a backend reaches its owner's handlers. Without a handler, navigations and responses are
 * allowed, a challenge gets default handling, and the other events are dropped.
 */
#include "platform/ui/core/webview.h"

#include <strings.h>
#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/ui/core/fakewebview.h"

namespace kiv::platform::ui {

namespace {
std::atomic<std::uint64_t> lastWebViewNumber{0};

WebView::Factory& webViewFactory() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* factory = new WebView::Factory;
  return *factory;
}
}  // namespace

void WebRequest::setHeader(const std::string& name, std::string value) {
  // The first match keeps its place and its spelling: setting "accept" over "Accept" changes only
  // the value.
  for (auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::optional<std::string> WebRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ScriptMessage::stringBody() const {
  // With exceptions off, malformed text parses to a discarded value, which is no string and so
  // gives nothing, as a number or null does.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::shared_ptr<WebView> WebView::create(const WebViewConfiguration& configuration) {
  // An empty factory counts as none, so setting one brings the fakes back.
  if (const auto& factory = webViewFactory()) {
    return factory(configuration);
  }
  return FakeWebView::create(configuration);
}

void WebView::setFactory(Factory factory) {
  webViewFactory() = std::move(factory);
}

// Incremented before use, so the first web view gets 1.
WebView::WebView() : number_(++lastWebViewNumber) {}

NavigationPolicy WebView::decide(const NavigationAction& action) const {
  return actionPolicy_ ? actionPolicy_(action) : NavigationPolicy::allow;
}

NavigationPolicy WebView::decide(const NavigationResponse& response) const {
  return responsePolicy_ ? responsePolicy_(response) : NavigationPolicy::allow;
}

void WebView::requestNewWindow(const NavigationAction& action) const {
  if (newWindow_) {
    newWindow_(action);
  }
}

void WebView::finish(const std::string& url) const {
  if (finished_) {
    finished_(url);
  }
}

void WebView::fail(const WebError& error, bool provisional) const {
  if (failed_) {
    failed_(error, provisional);
  }
}

void WebView::authenticate(const AuthenticationChallenge& challenge, ChallengeCompletion completion) const {
  if (challenge_) {
    // The handler takes over the completion and with it the duty to answer.
    challenge_(challenge, std::move(completion));
  } else if (completion) {
    completion(ChallengeDisposition::performDefaultHandling, std::nullopt);
  }
}

}  // namespace kiv::platform::ui
