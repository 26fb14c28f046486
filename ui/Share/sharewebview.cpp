/*
 * Builds the share dialog's web view and decides what its page may do. makeCoordinator() copies
 * the dialog's values and callbacks into a Coordinator; makeWebView() then injects the scripts,
 * registers that coordinator as delegate and message handler, and sets the cookies, and the load
 * starts only once every cookie has been dealt with. From then on the page acts through the
 * coordinator: navigations through decidePolicy(), window requests through createWebView(), script
 * posts through didReceive(). An address that cannot be formed, HTTP errors and load errors meet
 * in reportNavigationError(), which hands on one failure for each coordinator.
 */
#include "ui/Share/sharewebview.h"

#include <algorithm>
#include <memory>

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/pasteboard.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

// Braces and quotes cannot stand in the cookie as they are, so setCookies() percent-encodes this
// text before it is stored.
const std::string ShareWebView::appVersions = R"({"kiv_drive_content_sharing":"1.0.0"})";

namespace {

using Coordinator = ShareWebView::Coordinator;

// Escapes every byte a URL's query may not hold as it is.
std::string percentEncodeForQuery(std::string_view text) {
  std::string out;
  // The listed characters stay as they are. A percent sign is not among them, so text that is
  // already encoded is encoded again: "%20" becomes "%2520".
  kp::percentEncode(text, "-._~!$&'()*+,;=:@/?", out);
  return out;
}

// A cookie cannot carry separators or control characters in its name or value.
bool isCookieText(std::string_view text) {
  // Taking each byte as unsigned keeps the bytes of UTF-8 text above 0x7f; as negative chars they
  // would count as below 0x20. Empty text passes, so the caller has to check for an empty name
  // itself.
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ';'; });
}

std::string reasonName(ShareFailureReason reason) {
  // A value without an entry in the generated table is logged as its number.
  auto it = uiipc::_ShareFailureReason_VALUES_TO_NAMES.find(reason);
  return it == uiipc::_ShareFailureReason_VALUES_TO_NAMES.end() ? std::to_string(reason) : it->second;
}

// Runs `block` with the coordinator on the main thread later, unless it is gone by then.
void onMainWithCoordinator(const std::shared_ptr<Coordinator>& coordinator,
                           std::function<void(Coordinator&)> block) {
  // The queued block holds only a weak pointer, so it does not keep a closed dialog's coordinator
  // alive. Once lock() succeeds, the strong pointer holds the coordinator until the block returns.
  kpui::Application::shared().performOnMain(
      [weak = std::weak_ptr<Coordinator>(coordinator), block = std::move(block)] {
        if (auto strong = weak.lock()) {
          block(*strong);
        }
      });
}

std::string addressText(const std::optional<std::string>& url) {
  return url ? *url : "unknown";
}

// The page's namespace object, made unless it exists, and one function in it posting its argument
// as text to the handler.
std::string namespacedPoster(const char* function, const char* argument, const char* handler) {
  // The three arguments are spliced in as code without escaping, so they must be constant
  // identifiers. String() makes the body text whatever the page passes; an object arrives as
  // "[object Object]", so the page has to serialize its data first.
  return std::string("if (!window.Kiv) { window.Kiv = {}; }\nwindow.Kiv.") + function + " = function(" +
         argument + ") { window.webkit.messageHandlers." + handler + ".postMessage(String(" + argument +
         ")); };";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ShareWebView::userScripts() const {
  std::vector<std::pair<std::string, std::string>> scripts;
  // The message carries no body because didReceive() goes by the name alone for a close.
  scripts.emplace_back(
      "window.close = function() { window.webkit.messageHandlers.windowClose.postMessage(null); };",
      kShareWindowCloseHandler);
  // makeWebView() registers handlers from this same list, so for other actions the page has
  // neither the override nor the clipboard handler. The promise resolves at once, before
  // didReceive() has decided whether the text may be copied.
  if (action == "copy") {
    scripts.emplace_back(
        "(function() {\n"
        "  if (!navigator.clipboard || !navigator.clipboard.writeText) { return; }\n"
        "  navigator.clipboard.writeText = function(text) {\n"
        "    window.webkit.messageHandlers.copyToClipboard.postMessage(String(text));\n"
        "    return Promise.resolve();\n"
        "  };\n"
        "})();",
        kShareCopyToClipboardHandler);
  }
  // The page's function and the handler have different names here: a call of Kiv.handleUSMError
  // arrives as "onUSMError".
  scripts.emplace_back(namespacedPoster("handleUSMError", "error", kShareUSMErrorHandler),
                       kShareUSMErrorHandler);
  scripts.emplace_back(namespacedPoster("sendUSMMetric", "metric", kShareUSMMetricHandler),
                       kShareUSMMetricHandler);
  scripts.emplace_back(namespacedPoster("emailSharedLink", "emailData", kShareEmailSharedLinkHandler),
                       kShareEmailSharedLinkHandler);
  return scripts;
}

std::optional<std::string> ShareWebView::getUrl() const {
  const std::string text = "https://" + webAppDomain + webAppKivDriveContentSharingPath +
                           "?item_id=" + kiv::platform::percentEncode(itemId) +
                           "&item_type=" + kiv::platform::percentEncode(itemType) +
                           "&action=" + kiv::platform::percentEncode(action);
  const auto components = kiv::platform::UrlComponents::parse(text);
  // The parsed host must equal the whole configured domain. A domain of "app.kiv.com:8443" or
  // "app.kiv.com/x" parses to the host "app.kiv.com", which differs from the text, so no address
  // is returned.
  if (!components || !components->host || components->host->empty() || components->host != webAppDomain) {
    return std::nullopt;
  }
  return text;
}

kpui::WebRequest ShareWebView::buildRequest(const std::string& url) const {
  kpui::WebRequest request(url);
  request.ignoreCaches = true;
  request.timeoutSeconds = 60;
  request.method = "GET";
  // Without a token the header is left out, rather than sent as a bearer scheme with nothing after
  // it.
  if (!token.empty()) {
    request.setHeader("Authorization", "Bearer " + token);
  }
  request.setHeader("Accept-Language", languageCode);
  return request;
}

// Everything is copied, so later changes to this object's fields do not reach the coordinator.
// makeWebView() works out the address again, so the domain must not change between the two calls,
// or the loaded page would not match the origin kept here.
std::shared_ptr<Coordinator> ShareWebView::makeCoordinator() const {
  auto coordinator = std::make_shared<Coordinator>();
  const std::string url = getUrl().value_or("");
  coordinator->currentURL = url;
  coordinator->trustedMessageSourceUrl = url;
  coordinator->itemId = itemId;
  coordinator->itemType = itemType;
  coordinator->userAgent = userAgent;
  coordinator->onWindowClose = onWindowClose;
  coordinator->onNavigationError = onNavigationError;
  coordinator->onNavigationFinished = onNavigationFinished;
  coordinator->onEmailSharedLink = onEmailSharedLink;
  coordinator->openInSystemBrowser = openInSystemBrowser;
  return coordinator;
}

std::shared_ptr<kpui::WebView> ShareWebView::makeWebView(
    const std::shared_ptr<Coordinator>& coordinator) const {
  kpui::WebViewConfiguration configuration;
  // The token is stored as a cookie, so the view uses a data store that does not outlive it.
  configuration.nonPersistentDataStore = true;
  configuration.developerExtrasEnabled = false;
  auto webView = kpui::WebView::create(configuration);
  const std::weak_ptr<Coordinator> weak = coordinator;
  // Each script is registered together with the handler it posts to, and before the load below, so
  // the page finds both in place.
  for (auto& [source, handler] : userScripts()) {
    webView->addUserScript({source, kpui::UserScriptTime::documentEnd, true});
    WebViewDelegate::addMessageHandler(*webView, handler, coordinator);
  }
  webView->setCustomUserAgent(userAgent);
  WebViewDelegate::attach(*webView, coordinator);
  webView->hideContextMenuItem(kpui::kMenuItemReload);

  const auto url = getUrl();
  // The view is returned even though nothing will load. The report is queued, so the caller has
  // the view in hand before onNavigationError runs.
  if (!url) {
    LUM_LOG_ERROR << "Share dialog: the share page address for item " << itemId << " is not valid";
    onMainWithCoordinator(coordinator, [](Coordinator& c) {
      c.reportNavigationError(uiipc::ShareFailureReason::SERVER_ERROR);
    });
    return webView;
  }
  std::weak_ptr<kpui::WebView> weakView = webView;
  // The request and address are built now and captured by value, so the callback does not need
  // this ShareWebView to be alive when the cookies are done. The view is held weakly, because the
  // view's own pending cookie calls carry this callback.
  setCookies(webView, [weakView, weak, url = *url, request = buildRequest(*url)] {
    auto view = weakView.lock();
    if (!view) {
      return;
    }
    view->load(request);
    if (auto c = weak.lock()) {
      c->currentURL = url;
    }
  });
  return webView;
}

void ShareWebView::setCookies(const std::shared_ptr<kpui::WebView>& webView,
                              std::function<void()> completion) const {
  // The flag beside each value says whether it may appear in the log; the token may not.
  const std::pair<const char*, std::pair<std::string, bool>> cookies[] = {
      {"dz", {token, false}}, {"locale", {languageCode, true}}, {"app_versions", {appVersions, true}}};
  // The copies of `done` share this counter, which goes 3, 2, 1, 0, and the last one posts
  // `completion`. Each path of addCookieToWebView() therefore has to call its completion exactly
  // once, or the page would never load or would load too early. The count is a plain int, so the
  // calls must not come from several threads at once.
  auto pending = std::make_shared<int>(static_cast<int>(std::size(cookies)));
  auto done = [pending, completion = std::move(completion)] {
    if (--*pending == 0) {
      kpui::Application::shared().performOnMain(completion);
    }
  };
  for (const auto& [name, value] : cookies) {
    addCookieToWebView(webView, name, percentEncodeForQuery(value.first), value.second, done);
  }
}

void ShareWebView::addCookieToWebView(const std::shared_ptr<kpui::WebView>& webView,
                                      const std::string& cookieName, const std::string& cookieValue,
                                      bool showValueInLogs, std::function<void()> completion) const {
  // A refused cookie still counts as dealt with, so the page loads without it.
  if (cookieName.empty() || webAppDomain.empty() || !isCookieText(cookieName) || !isCookieText(cookieValue)) {
    LUM_LOG_ERROR << "Failed to create cookie " << cookieName << " for domain " << webAppDomain;
    completion();
    return;
  }
  kpui::WebCookie cookie{cookieName, cookieValue, webAppDomain, "/", true, true, "Strict"};
  if (showValueInLogs) {
    LUM_LOG_INFO << "Setting cookie " << cookieName << "=" << cookieValue << " for domain " << webAppDomain;
  } else {
    // Only the length is logged, enough to tell an empty token from a present one.
    LUM_LOG_INFO << "Setting cookie " << cookieName << " (" << cookieValue.size() << " chars) for domain "
                 << webAppDomain;
  }
  std::weak_ptr<kpui::WebView> weakView = webView;
  webView->setCookie(cookie, [weakView, cookieName, cookieValue, completion = std::move(completion)] {
    auto view = weakView.lock();
    if (!view) {
      // The count must go on even when the view is gone.
      completion();
      return;
    }
    view->allCookies([cookieName, cookieValue, completion](std::vector<kpui::WebCookie> all) {
      // The store is read back only for the log: a cookie that is not found does not stop the
      // load.
      const bool found = std::any_of(all.begin(), all.end(), [&](const kpui::WebCookie& c) {
        return c.name == cookieName && c.value == cookieValue;
      });
      if (found) {
        LUM_LOG_INFO << "Cookie " << cookieName << " verified in cookie store";
      } else {
        LUM_LOG_ERROR << "Cookie " << cookieName << " not found in cookie store after setting";
      }
      completion();
    });
  });
}

bool Coordinator::isFromTrustedOrigin(const std::optional<std::string>& url) const {
  if (!url) {
    return false;
  }
  const auto address = kiv::platform::UrlComponents::parse(*url);
  const auto trusted = kiv::platform::UrlComponents::parse(trustedMessageSourceUrl);
  if (!address) {
    return false;
  }
  const std::optional<std::string> trustedScheme = trusted ? trusted->scheme : std::nullopt;
  const std::optional<std::string> trustedHost = trusted ? trusted->host : std::nullopt;
  return address->scheme == trustedScheme && address->host == trustedHost;
}

bool Coordinator::isAllowedUrl(const std::string& url) {
  const auto address = kiv::platform::UrlComponents::parse(url);
  if (!address || !address->scheme) {
    return false;
  }
  // A mailto address is decided before the host check because it has no host.
  if (*address->scheme == "mailto") {
    return true;
  }
  if (*address->scheme != "https") {
    return false;
  }
  const std::string host = address->host.value_or("");
  for (const auto domain : kServiceWebDomains) {
    // The leading dot keeps the match on a label boundary: "app.kiv.com" ends in ".kiv.com",
    // "notkiv.com" does not. The size test comes first so that the subtraction cannot wrap around
    // for a shorter host, and it needs at least one character before the dot. The bare "kiv.com"
    // is shorter than the suffix and is matched after the loop.
    const std::string suffix = "." + std::string(domain);
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return std::any_of(std::begin(kServiceWebDomains), std::end(kServiceWebDomains),
                     [&](std::string_view domain) { return host == domain; });
}

kpui::NavigationPolicy Coordinator::decidePolicy(const kpui::NavigationAction& action) {
  switch (action.target) {
    // Frames inside the page may load any address, but messages they post are still checked
    // against the share page's origin in didReceive().
    case kpui::FrameTarget::subFrame:
      return kpui::NavigationPolicy::allow;
    case kpui::FrameTarget::mainFrame:
      if (isFromTrustedOrigin(action.url)) {
        return kpui::NavigationPolicy::allow;
      }
      LUM_LOG_ERROR << "Share dialog blocked navigation to untrusted source: " << addressText(action.url);
      break;
    // Allowing this does not load the address in this view; the request goes on to
    // createWebView(), which hands it to the system browser.
    case kpui::FrameTarget::newWindow:
      if (action.url && isAllowedUrl(*action.url)) {
        return kpui::NavigationPolicy::allow;
      }
      LUM_LOG_ERROR << "Share dialog blocked new-window navigation to disallowed URL: "
                    << addressText(action.url);
      break;
  }
  // Cancelling makes the web view report an interrupted load. The flag lets getFailureReason()
  // recognise that error as the coordinator's own doing; it stays set from here on.
  didCancelNavigationByPolicy = true;
  return kpui::NavigationPolicy::cancel;
}

kpui::NavigationPolicy Coordinator::decidePolicy(const kpui::NavigationResponse& response) {
  if (response.statusCode >= 400) {
    LUM_LOG_ERROR << "Share dialog prompt HTTP error: status code: " << response.statusCode;
    // The flag is set so that the interrupted-load error following the cancel is ignored; the
    // failure itself is reported here with its real cause. A status of 399 still passes, 400 does
    // not.
    didCancelNavigationByPolicy = true;
    reportNavigationError(uiipc::ShareFailureReason::SERVER_ERROR);
    return kpui::NavigationPolicy::cancel;
  }
  return kpui::NavigationPolicy::allow;
}

void Coordinator::createWebView(const kpui::NavigationAction& action) {
  if (!action.url) {
    LUM_LOG_ERROR << "Failed to get navigation url for new window request";
    return;
  }
  // The address is checked here too, so opening the browser does not depend on decidePolicy()
  // having been asked first.
  if (!isAllowedUrl(*action.url)) {
    LUM_LOG_ERROR << *action.url << " is not allowed to be opened in a new window";
    return;
  }
  LUM_LOG_INFO << "Opening new window URL in system browser: " << *action.url;
  openInSystemBrowser.openUrl(*action.url, uiipc::OpenUrlActionType::GENERIC);
  Metrics::send(openInSystemBrowser.link, Metrics::MetricName::shareExternalBrowserLinkOpened,
                {{Metrics::MetricParam::kiv_id, itemId},
                 {Metrics::MetricParam::itemType, itemType},
                 {Metrics::MetricParam::url, *action.url}});
}

// There is no guard against repeats: each finished navigation sends the metric and calls the
// dialog again.
void Coordinator::didFinish(const std::string&) {
  Metrics::send(openInSystemBrowser.link, Metrics::MetricName::shareOpened,
                {{Metrics::MetricParam::kiv_id, itemId}, {Metrics::MetricParam::itemType, itemType}});
  onMainWithCoordinator(shared_from_this(), [](Coordinator& c) {
    if (c.onNavigationFinished) {
      c.onNavigationFinished();
    }
  });
}

// A load that fails before any content arrives and one that breaks off later are treated alike.
void Coordinator::didFail(const kpui::WebError& error, bool) {
  handleWebViewError(error);
}

std::optional<ShareFailureReason> Coordinator::getFailureReason(const kpui::WebError& error) const {
  // All three conditions are needed: an interrupted load that follows no cancel of ours falls
  // through to SERVER_ERROR.
  if (didCancelNavigationByPolicy && error.domain == kpui::kWebKitErrorDomain &&
      error.code == kpui::kWebKitErrorFrameLoadInterruptedByPolicyChange) {
    return std::nullopt;
  }
  if (error.domain == kpui::kURLErrorDomain) {
    if (error.code == kpui::kURLErrorNotConnectedToInternet ||
        error.code == kpui::kURLErrorNetworkConnectionLost) {
      return uiipc::ShareFailureReason::NETWORK_UNAVAILABLE;
    }
    // A cancelled load was stopped or replaced by another one, so there is nothing to tell the
    // user.
    if (error.code == kpui::kURLErrorCancelled) {
      return std::nullopt;
    }
  }
  // Everything else ends here, including a request that runs into the timeout set in
  // buildRequest().
  return uiipc::ShareFailureReason::SERVER_ERROR;
}

void Coordinator::handleWebViewError(const kpui::WebError& error) {
  const auto reason = getFailureReason(error);
  // The warning is written for ignored errors too; the error line below only for those that are
  // reported.
  LUM_LOG_WARNING << "Share prompt WebView navigation error: " << error.code << " (" << error.description
                  << "), ignored: " << (reason ? "false" : "true");
  if (reason) {
    LUM_LOG_ERROR << "Share prompt WebView navigation error: " << error.code << " (" << error.description
                  << ")";
    reportNavigationError(*reason);
  }
}

void Coordinator::reportNavigationError(ShareFailureReason reason) {
  if (failureReported) {
    LUM_LOG_INFO << "Share prompt navigation error " << reasonName(reason)
                 << " suppressed \u2014 a failure was already reported";
    return;
  }
  // The flag is set before the callback is queued, so a second failure arriving in between is
  // already suppressed. Nothing here clears it, so a new attempt needs a new coordinator to report
  // again.
  failureReported = true;
  // shared_from_this() requires the coordinator to be owned by a shared_ptr, as makeCoordinator()
  // creates it.
  onMainWithCoordinator(shared_from_this(), [reason](Coordinator& c) {
    if (c.onNavigationError) {
      c.onNavigationError(reason);
    }
  });
}

void Coordinator::didReceive(const kpui::ScriptMessage& message) {
  // The posting frame's origin is checked before the name or body is looked at, so a foreign frame
  // cannot trigger any of the actions below.
  if (!isFromTrustedOrigin(message.frameUrl)) {
    LUM_LOG_ERROR << "Rejected share script message " << message.name
                  << " from untrusted source: " << addressText(message.frameUrl);
    return;
  }
  const auto text = message.stringBody();
  if (message.name == kShareWindowCloseHandler) {
    onMainWithCoordinator(shared_from_this(), [](Coordinator& c) {
      if (c.onWindowClose) {
        c.onWindowClose();
      }
    });
  } else if (message.name == kShareCopyToClipboardHandler) {
    // Text that is no address is dropped without a log line; an address outside the allowed
    // domains is logged and dropped.
    if (!text || !kiv::platform::UrlComponents::parse(*text)) {
      return;
    }
    if (!isAllowedUrl(*text)) {
      LUM_LOG_ERROR << *text << " is not allowed to be copied to clipboard";
      return;
    }
    // The link is copied into the block because the message may be gone when it runs. The
    // pasteboard has to be cleared before new content is written to it.
    kpui::Application::shared().performOnMain([link = *text] {
      auto& pasteboard = kpui::Pasteboard::general();
      pasteboard.clearContents();
      pasteboard.setString(link);
    });
  } else if (message.name == kShareUSMErrorHandler) {
    LUM_LOG_ERROR << "Share prompt USM error: " << text.value_or("Unknown error");
    // Each error is logged, but only the first one is counted in the metrics.
    if (!usmErrorMetricsSent) {
      Metrics::send(openInSystemBrowser.link, Metrics::MetricName::shareError,
                    {{Metrics::MetricParam::itemType, itemType},
                     {Metrics::MetricParam::kiv_id, itemId},
                     {Metrics::MetricParam::failure_reason, "USM_ERROR"}});
      usmErrorMetricsSent = true;
    }
  } else if (message.name == kShareUSMMetricHandler) {
    const std::string metric = text.value_or("Unknown");
    LUM_LOG_INFO << "Share prompt USM metric: " << metric;
    Metrics::send(openInSystemBrowser.link, Metrics::MetricName::shareUSMMetric,
                  {{Metrics::MetricParam::itemType, itemType},
                   {Metrics::MetricParam::kiv_id, itemId},
                   {Metrics::MetricParam::pointOfView, metric}});
  } else if (message.name == kShareEmailSharedLinkHandler) {
    if (text) {
      LUM_LOG_INFO << "Share prompt email shared link: " << *text;
      if (onEmailSharedLink) {
        // Unlike the close and navigation callbacks, this one is called directly, while the
        // message is still being delivered.
        onEmailSharedLink(*text);
      }
    } else {
      LUM_LOG_ERROR << "Share prompt email shared link: failed to get email data";
    }
  }
}

}  // namespace kiv::ui
