/*
 * Connects a page served under a private scheme with a native call handler. setupHandler puts both
 * bridge names on the view that getWebView creates and caches, and loadTarget loads the entry
 * address into that same view. A bridge message passes accepts, then deserializeMessage, then
 * whatever callHandler is set at that moment. Navigations go through decideNavigation, which
 * relies on the same origin test as accepts. The controller owns the view, so the view's callbacks
 * hold the controller weakly; a strong capture would form a cycle.
 */
#include "ui/VelmarFramework/velmarcontroller.h"

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/workspace.h"
#include "ui/VelmarFramework/xplatformlog.h"

namespace kiv::ui::velmar {

namespace kpui = kiv::platform::ui;

namespace {

constexpr char kIndexFile[] = "index.html";

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lowerAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// True for https with a non-empty host. A missing or unparsable address and plain http both give
// false, so a true result also means that the optional holds a value.
bool isWebLink(const std::optional<std::string>& url) {
  const auto components = url ? kiv::platform::UrlComponents::parse(*url) : std::nullopt;
  return components && components->scheme && lowerAscii(*components->scheme) == "https" && components->host &&
         !components->host->empty();
}

}  // namespace

VelmarController::VelmarController(std::shared_ptr<VelmarCallHandler> handler, std::string resourcePath,
                                   const std::string& startupQuery, std::string logTag)
    : callHandler(std::move(handler)), logTag_(std::move(logTag)) {
  // Takes the member logTag_, since the parameter was already moved from in the initializer list.
  schemeHandler_ = std::make_shared<const VelmarSchemeHandler>(
      resourcePath, normalizeStartupQuery(startupQuery), kIndexFile, logTag_);
  XPlatLogInfo("VelmarController initialized with resourcePath: " + resourcePath, logTag_);
}

std::string VelmarController::normalizeStartupQuery(std::string_view query) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!query.empty() && space(query.front())) {
    query.remove_prefix(1);
  }
  while (!query.empty() && space(query.back())) {
    query.remove_suffix(1);
  }
  while (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
  }
  return std::string(query);
}

bool VelmarController::isApplicationAddress(const std::optional<std::string>& url) {
  const auto components = url ? kiv::platform::UrlComponents::parse(*url) : std::nullopt;
  return components && components->scheme && lowerAscii(*components->scheme) == kVelmarScheme &&
         components->host && lowerAscii(*components->host) == kVelmarHost && !components->user &&
         !components->port;
}

void VelmarController::setupHandler() {
  auto view = getWebView();
  // Needs a shared_ptr that already owns the controller. In a constructor this pointer would be
  // empty, and the handlers would ignore or reject each message.
  std::weak_ptr<VelmarController> weak = weak_from_this();
  view->addMessageHandler(kNativeBridge, [weak](const kpui::ScriptMessage& message) {
    if (auto self = weak.lock()) {
      self->userContentController(message);
    }
  });
  view->addMessageHandlerWithReply(
      kNativeBridgeWithReturn, [weak](const kpui::ScriptMessage& message, kpui::WebView::Reply reply) {
        if (auto self = weak.lock()) {
          self->userContentController(message, reply);
        } else {
          // Without this answer the page's promise would stay pending once the controller is gone.
          reply(kpui::ScriptReply{"null", std::string("The page's host is gone")});
        }
      });
}

std::shared_ptr<kpui::WebView> VelmarController::getWebView() {
  if (webView_) {
    return webView_;
  }
  kpui::WebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  webView_ = kpui::WebView::create(configuration);
  webView_->registerScheme(kVelmarScheme, [handler = schemeHandler_](const kpui::SchemeRequest& request) {
    return handler->start(request);
  });
  std::weak_ptr<VelmarController> weak = weak_from_this();
  webView_->setNavigationPolicy([weak](const kpui::NavigationAction& action) {
    auto self = weak.lock();
    return self ? self->decideNavigation(action) : kpui::NavigationPolicy::cancel;
  });
  webView_->setNewWindowHandler([](const kpui::NavigationAction&) {});
  webView_->onFinished([weak](const std::string&) {
    auto self = weak.lock();
    if (self && self->onNavigationFinished) {
      // The copy also keeps the callable alive if the callback assigns a new onNavigationFinished
      // while it runs.
      auto finished = self->onNavigationFinished;  // it may drop this controller
      finished();
    }
  });
  webView_->onFailed([weak](const kpui::WebError& error, bool) {
    if (auto self = weak.lock()) {
      XPlatLogError("Navigation failed: " + error.description + " (" + error.domain + " " +
                        std::to_string(error.code) + ")",
                    self->logTag_);
    }
  });
  return webView_;
}

// The order of the tests decides. An application address meant for a new window fails the
// main-frame test, is no web link either, and ends up refused.
kpui::NavigationPolicy VelmarController::decideNavigation(const kpui::NavigationAction& action) const {
  if (action.target == kpui::FrameTarget::subFrame) {
    return kpui::NavigationPolicy::allow;  // what the page embeds is its own business
  }
  if (action.target == kpui::FrameTarget::mainFrame && isApplicationAddress(action.url)) {
    return kpui::NavigationPolicy::allow;
  }
  if (isWebLink(action.url)) {
    XPlatLogInfo("Opening in the browser: " + *action.url, logTag_);
    kpui::Workspace::shared().openURL(*action.url);
    return kpui::NavigationPolicy::cancel;
  }
  XPlatLogWarn("Refused navigation to: " + action.url.value_or("<nil>"), logTag_);
  return kpui::NavigationPolicy::cancel;
}

void VelmarController::loadTarget() {
  kpui::WebRequest request(schemeHandler_->entryURL());
  request.timeoutSeconds = 60;
  getWebView()->load(std::move(request));
}

std::pair<std::string, nlohmann::json> VelmarController::deserializeMessage(
    const kpui::ScriptMessage& message) const {
  // With exceptions turned off, malformed text yields a discarded value. That is no object, so it
  // takes the same error path as a valid "[1,2]".
  const auto body = nlohmann::json::parse(message.body, nullptr, false);
  if (!body.is_object()) {
    const std::string text = "Message body must be an object";
    XPlatLogError(text, logTag_);
    throw VelmarControllerError(VelmarControllerError::Kind::serializationFailed, text);
  }
  const auto name = body.find("functionName");
  // is_string has to come before get_ref, which throws on another type; a name of 7 is thus
  // reported like a missing one.
  if (name == body.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    const std::string text = "Missing or empty functionName";
    XPlatLogError(text, logTag_);
    throw VelmarControllerError(VelmarControllerError::Kind::invalidFunctionName, text);
  }
  const auto args = body.find("args");
  return {name->get<std::string>(),
          args != body.end() && args->is_object() ? *args : nlohmann::json::object()};
}

bool VelmarController::accepts(const kpui::ScriptMessage& message) const {
  if (message.isMainFrame && isApplicationAddress(message.frameUrl)) {
    return true;
  }
  XPlatLogError("Refused a bridge message from " + std::string(message.isMainFrame ? "" : "a sub-frame of ") +
                    message.frameUrl.value_or("<nil>"),
                logTag_);
  return false;
}

void VelmarController::userContentController(const kpui::ScriptMessage& message) {
  if (!accepts(message)) {
    return;
  }
  // Declared outside the try so that the catch blocks can see it. While it is empty,
  // deserializeMessage has failed and logged the reason itself, so it is not logged twice.
  std::string name;
  try {
    auto [function, args] = deserializeMessage(message);
    name = std::move(function);
    // The local shared_ptr keeps the handler alive even if the call replaces callHandler.
    if (auto handler = callHandler) {
      handler->handleFunctionCall(name, args);
    }
  } catch (const std::exception& e) {
    if (!name.empty()) {
      XPlatLogError("Native function " + name + " failed: " + e.what(), logTag_);
    }
  } catch (...) {
    XPlatLogError("Native function " + name + " failed", logTag_);
  }
}

void VelmarController::userContentController(const kpui::ScriptMessage& message,
                                             const kpui::WebView::Reply& reply) {
  if (!accepts(message)) {
    reply(kpui::ScriptReply{"null", std::string("Calls are accepted only from the application's page")});
    return;
  }
  std::string name;
  // Stays empty when no handler is set or the handler returns nothing; both resolve the promise
  // with null and no error.
  std::optional<nlohmann::json> result;
  try {
    auto [function, args] = deserializeMessage(message);
    name = std::move(function);
    if (auto handler = callHandler) {
      result = handler->handleFunctionCallWithResponse(name, args);
    }
  } catch (const std::exception& e) {
    if (!name.empty()) {
      XPlatLogError("Native function " + name + " failed: " + e.what(), logTag_);
    }
    reply(kpui::ScriptReply{"null", std::string(e.what())});
    return;
  } catch (...) {
    XPlatLogError("Native function " + name + " failed", logTag_);
    reply(kpui::ScriptReply{"null", "Native function " + name + " failed"});
    return;
  }
  // Stands after the try, so an exception out of this reply cannot lead to a second one from a
  // catch block. For the same reason dump must not throw on invalid UTF-8: the replace mode
  // substitutes the bad bytes, where the default mode would throw and leave the page unanswered.
  reply(kpui::ScriptReply{
      result ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null",
      std::nullopt});
}

}  // namespace kiv::ui::velmar
