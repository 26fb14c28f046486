/*
 * Runs the sign-in window from the request to the answer. A request stores its settings and then
 * shows either a web view at the login address or an error view, and the window draws whichever of
 * the two pointers is set. Each allowed navigation is looked at again on the main thread: a code
 * in its address is sent to the sync application and the window closes, while an error replaces
 * the web view until a retry makes a new one. Work that runs later holds the controller weakly and
 * does nothing once it is gone.
 */
#include "ui/Login/logincontroller.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Model/webappurls.h"
#include "ui/Views/loginuseragent.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kiv::platform::UrlComponents;

namespace {

// Used both as the window's first content size and as the minimum size of its root node.
constexpr int kWindowWidth = 600;
constexpr int kWindowHeight = 500;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An address that does not parse and one with a missing or empty scheme look the same to the
// caller: no scheme.
std::optional<std::string> schemeOf(const std::string& url) {
  const auto components = UrlComponents::parse(url);
  if (!components || !components->scheme || components->scheme->empty()) {
    return std::nullopt;
  }
  return components->scheme;
}

std::string unsupportedURLMessage() {
  return localizedString(
      "An unsupported URL was provided.",
      "Error message for the login window when a url scheme that is unsupported is navigated to.");
}

// The port a URL names, or its scheme's own.
std::string effectivePort(const UrlComponents& url) {
  if (url.port && !url.port->empty()) {
    return *url.port;
  }
  return lowered(url.scheme.value_or("")) == "https" ? "443" : "80";
}

}  // namespace

LoginErrorController::LoginErrorController(std::string underlyingError, std::function<void()> retryHandler)
    : underlyingError_(std::move(underlyingError)), retryHandler_(std::move(retryHandler)) {
  // The view's text is a format for the error.
  const std::string format =
      localizedString("The login page could not be shown:\n%@",
                      "Text of the login window's error view. %@ is replaced with the error.");
  // Reads the member, because the constructor's parameter has already been moved from.
  text_ = localizedFormat(format, "", {underlyingError_});
}

// Builds a fresh tree on each call. The button carries its own copy of the handler, so a tree that
// is still on screen does not point back into this object.
kpui::Node LoginErrorController::view() const {
  kpui::Node root(kpui::kind::kVStack, "LoginErrorView");
  root.prop("alignment", "center").prop("spacing", "16");
  root.child(kpui::Node(kpui::kind::kSpacer, ""));
  root.child(kpui::label("LoginErrorText", text_).prop("alignment", "center"));
  root.child(kpui::button("LoginRetryButton",
                          localizedString("Retry", "Button of the login window's error view"),
                          [handler = retryHandler_] {
                            if (handler) {
                              handler();
                            }
                          }));
  root.child(kpui::Node(kpui::kind::kSpacer, ""));
  return root;
}

// Does what the button does, without going through the view. An empty handler is skipped, as
// calling an empty std::function would throw.
void LoginErrorController::retry() const {
  if (retryHandler_) {
    retryHandler_();
  }
}

std::shared_ptr<LoginController> LoginController::create(std::string appVersion, ProductNames names,
                                                         std::weak_ptr<SyncAppLink> link) {
  // The window is loaded in a second step because loadWindow needs shared_from_this, which works
  // only once a shared_ptr owns the object. Plain new is used since make_shared cannot reach the
  // private constructor.
  std::shared_ptr<LoginController> controller(
      new LoginController(std::move(appVersion), std::move(names), std::move(link)));
  controller->loadWindow();
  return controller;
}

LoginController::LoginController(std::string appVersion, ProductNames names, std::weak_ptr<SyncAppLink> link)
    : BaseLoginController(kpui::Window::create("LoginWindow")),
      appVersion_(std::move(appVersion)),
      names_(std::move(names)),
      link_(std::move(link)) {}

void LoginController::loadWindow() {
  const auto& w = window();
  w->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable |
                  kpui::Window::kResizable);
  w->setContentSize(kWindowWidth, kWindowHeight);
  w->setTitle(localizedFormat("Login to %@",
                              "Title of login window. %@ is replaced with the application name.",
                              {names_.appDisplayName}));
  if (alwaysOnTop) {
    w->setLevel(kpui::Window::kFloatingLevel);
  }
  observeWindowClose();
  // The window keeps this closure, so a strong pointer here would let the window and its
  // controller keep each other alive. Once the controller is gone, an empty root with the same
  // identifier is drawn.
  std::weak_ptr<LoginController> weak = std::static_pointer_cast<LoginController>(shared_from_this());
  w->setContent([weak] {
    auto self = weak.lock();
    return self ? self->content() : kpui::Node(kpui::kind::kVStack, "LoginMainView");
  });
}

// The error view takes precedence over the web view, and before the first request there is
// neither, which leaves the root empty. Changing either pointer must be followed by
// setNeedsDisplay, as showLogin and showError do.
kpui::Node LoginController::content() const {
  kpui::Node main(kpui::kind::kVStack, "LoginMainView");
  main.prop("minWidth", std::to_string(kWindowWidth)).prop("minHeight", std::to_string(kWindowHeight));
  if (errorController_) {
    main.child(errorController_->view());
  } else if (webView_) {
    main.child(
        kpui::Node(kpui::kind::kWeb, "LoginWebView").prop("webView", std::to_string(webView_->number())));
  }
  return main;
}

// A provider that is set replaces the link completely, even when it returns null.
std::shared_ptr<UIToSyncConnection> LoginController::client() const {
  return clientProvider_ ? clientProvider_() : synclink::client(link_);
}

// Everything happens in the callback, once the user agent is known. The request is captured by
// copy, so the callback does not depend on the caller's object still existing.
void LoginController::showWindowForRequest(const LoginRequest& request) {
  std::weak_ptr<LoginController> weak = std::static_pointer_cast<LoginController>(shared_from_this());
  LoginUserAgent::determineDefaultUserAgent(
      appVersion_, [weak, request](std::optional<std::string> userAgent) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        // These fields have to be set before showLogin below: makeWebView reads both user agents,
        // and the navigation reads auth.
        self->requestId = request.requestId;
        self->defaultUserAgent_ = std::move(userAgent);
        self->legacyUserAgent_ = request.legacyUserAgent;
        self->flow = request.flow;
        self->didAuth = false;
        std::optional<LoginURLConfig> config;
        // An override that make refuses leaves the configuration empty, so the request goes on as
        // if none had been given.
        if (request.overrideURL) {
          LUM_LOG_INFO << "Using override url " << *request.overrideURL;
          config = LoginURLConfig::make(*request.overrideURL);
        }
        // A user name alone only fills in the login request; signing in automatically needs a
        // password as well. With neither a user name nor a usable override, auth keeps the value
        // it already had.
        if (!request.username.empty()) {
          if (!request.password.empty()) {
            self->autoLogin_.emplace(request.username, request.password);
          }
          self->auth = LoginAuth(config, request.username, std::nullopt, std::nullopt);
        } else if (config) {
          self->auth = LoginAuth(config);
        }
        const auto& w = self->window();
        if (!w) {
          LUM_LOG_ERROR << "Can't get controller window";
          return;
        }
        // A request that brings an error opens on the error view, and its retry button then leads
        // to the login page.
        if (request.error) {
          self->showError(*request.error);
        } else {
          self->showLogin();
        }
        w->center();
        w->show();
        kpui::Application::shared().activate(true);
      });
}

// Serves both the first display and each retry. The web view is always a new one, but auth is
// kept, so a retry asks for the same address with the same state.
void LoginController::showLogin() {
  shutdownOnClose = true;
  errorController_.reset();
  webView_ = makeWebView();
  kpui::Application::shared().setNeedsDisplay();
  if (!webView_) {
    LUM_LOG_ERROR << "Can't get web view";
    return;
  }
  navigateToLoginUrl();
}

std::shared_ptr<kpui::WebView> LoginController::makeWebView() {
  kpui::WebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  // The defaults may be missing, so each read below checks for that first.
  const auto defaults = kp::UserDefaults::standard();
  configuration.developerExtrasEnabled = defaults && defaults->boolValue("EnableWebDebug");
  auto webView = kpui::WebView::create(configuration);
  const std::weak_ptr<WebViewDelegate> delegate =
      std::static_pointer_cast<LoginController>(shared_from_this());
  // The handler and the delegate are attached before anything is loaded, so that the very first
  // navigation already passes through decidePolicy. Both get a weak pointer, since the controller
  // owns the web view.
  WebViewDelegate::addMessageHandler(*webView, kCheckDeviceTrustHandler, delegate);
  WebViewDelegate::attach(*webView, delegate);
  // The request's legacy user agent wins only when the "LoginCustomUserAgent" setting is on.
  // Otherwise the determined default is used, and without one the web view keeps its own.
  if (legacyUserAgent_ && defaults && defaults->boolValue("LoginCustomUserAgent")) {
    LUM_LOG_INFO << "Setting custom user agent: " << *legacyUserAgent_;
    Metrics::send(link_, Metrics::MetricName::loginCustomUserAgent);
    webView->setCustomUserAgent(legacyUserAgent_);
  } else if (defaultUserAgent_) {
    LUM_LOG_INFO << "Setting default user agent: " << *defaultUserAgent_;
    webView->setCustomUserAgent(defaultUserAgent_);
  } else {
    LUM_LOG_WARNING << "No custom user agent being set";
  }
  return webView;
}

void LoginController::navigateToLoginUrl() {
  if (!webView_) {
    LUM_LOG_ERROR << "Web view not set yet";
    return;
  }
  const auto url = auth.url();
  if (!url) {
    LUM_LOG_ERROR << "Can't get login url from auth";
    return;
  }
  // The address carries the state and perhaps the user name, so it is logged through sanitizeURL.
  LUM_LOG_INFO << "Navigating to " << sanitizeURL(*url);
  kpui::WebRequest request(*url);
  request.ignoreCaches = true;
  const auto defaults = kp::UserDefaults::standard();
  const auto timeout = defaults ? defaults->object("LoginWebTimeout") : std::nullopt;
  // The setting counts only when stored as a 64-bit integer. For any other type get returns null,
  // and the request keeps the timeout it was made with.
  if (const auto* seconds = timeout ? timeout->get<std::int64_t>() : nullptr) {
    request.timeoutSeconds = *seconds;
  }
  webView_->load(std::move(request));
}

bool LoginController::isURLSchemeAllowed(const std::string& url) {
  const auto scheme = schemeOf(url);
  if (!scheme) {
    LUM_LOG_WARNING << "Can't get scheme for url " << sanitizeURL(url);
    return false;
  }
  // Schemes are compared in lower case, so "HTTPS" passes like "https". Entries of the setting are
  // compared as written and must therefore be lower case, without spaces around the commas.
  const std::string name = lowered(*scheme);
  const auto defaults = kp::UserDefaults::standard();
  if (const auto list = defaults ? defaults->string("LoginUrlSchemes") : std::nullopt) {
    std::size_t start = 0;
    // For "foo,bar" the pieces start at 0 and 4, and the missing second comma ends the loop. With
    // a trailing comma, as in "foo,", start equals the size, which substr still accepts; the piece
    // is then empty and is skipped.
    while (start <= list->size()) {
      const auto comma = list->find(',', start);
      const std::string piece =
          list->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty() && piece == name) {
        LUM_LOG_INFO << "Scheme " << name << " has been approved";
        return true;
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  // Reached also when the setting exists but has no match, so its entries add to these four and do
  // not replace them.
  for (const char* builtIn : {"http", "https", "about", "data"}) {
    if (name == builtIn) {
      return true;
    }
  }
  LUM_LOG_WARNING << "Scheme " << name << " is not allowed.";
  return false;
}

bool LoginController::isSignInServicePage(const std::string& url, const std::string& signInURL) {
  const auto page = UrlComponents::parse(url);
  const auto signIn = UrlComponents::parse(signInURL);
  if (!page || !signIn || lowered(page->scheme.value_or("")) != "https" || !page->host || !signIn->host) {
    return false;
  }
  return lowered(*page->host) == lowered(*signIn->host) && effectivePort(*page) == effectivePort(*signIn);
}

// The reference is the login address of the current auth, so an accepted override moves the page
// that may receive credentials along with it.
bool LoginController::mayInjectCredentials(const std::string& url) const {
  return isSignInServicePage(url, auth.urlConfig().login);
}

kpui::NavigationPolicy LoginController::decidePolicy(const kpui::NavigationAction& action) {
  if (!action.url) {
    LUM_LOG_ERROR << "Failed to get navigation url or scheme";
    return kpui::NavigationPolicy::cancel;
  }
  LUM_LOG_INFO << "Navigated to " << sanitizeURL(*action.url);
  if (!isURLSchemeAllowed(*action.url)) {
    // The navigation is cancelled whatever the user answers; allowing it opens the address in
    // another application, not in this web view.
    promptToAllowUnsupportedURL(*action.url);
    return kpui::NavigationPolicy::cancel;
  }
  // The navigation goes on first; what it carries is looked at next, on the main thread.
  std::weak_ptr<LoginController> weak = std::static_pointer_cast<LoginController>(shared_from_this());
  // The web view's number is taken now, while the navigation still belongs to it, so that
  // processNavigation can tell if another view has taken its place. 0 stands for no web view.
  kpui::Application::shared().performOnMain(
      [weak, url = *action.url, number = webView_ ? webView_->number() : 0] {
        // Besides the check, the locked pointer keeps the controller alive while processNavigation
        // closes its window.
        if (auto self = weak.lock()) {
          self->processNavigation(url, number);
        }
      });
  return kpui::NavigationPolicy::allow;
}

void LoginController::processNavigation(const std::string& url, std::uint64_t webViewNumber) {
  // A navigation of a web view that was replaced meanwhile, or after the code was handed on.
  if (didAuth || !webView_ || webView_->number() != webViewNumber) {
    return;
  }
  try {
    const auto code = auth.processUrl(url);
    // No code and no exception means an ordinary page on the way through the sign-in, so the
    // window just stays open.
    if (!code) {
      return;
    }
    LUM_LOG_INFO << "Processed url (code length " << code->size() << ")";
    // Set before the code is sent and the window closed, so that another navigation already
    // waiting on the main thread returns at the check above and the code is not sent twice.
    didAuth = true;
    sendCode(*code);
    if (const auto& w = window()) {
      w->close();
    }
  } catch (const LoginAuthError& e) {
    LUM_LOG_ERROR << "Login auth error: " << e.error();
    showError(e.error());
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Unknown login auth error: " << e.what();
    showError(e.what());
  }
}

// The code travels as the name of the clicked button in a prompt response, and requestId ties it
// to the prompt that asked for it. Without a connection nothing is sent.
void LoginController::sendCode(const std::string& code) {
  uiipc::PromptResponse response;
  response.__set_clickedButtonName(code);
  const auto link = client();
  if (!link) {
    return;
  }
  try {
    link->call([&](auto& c) { c.showPromptResponse(requestId, response); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
  }
}

// Asks only when some application can open the address. With no such application, or no window to
// attach the question to, the error view is shown.
void LoginController::promptToAllowUnsupportedURL(const std::string& url) {
  const auto application = kpui::Workspace::shared().urlForApplicationToOpen(url);
  if (!application) {
    LUM_LOG_INFO << "Can't get app for url";
    showError(unsupportedURLMessage());
    return;
  }
  const auto& w = window();
  if (!w) {
    LUM_LOG_ERROR << "Can't get window";
    showError(unsupportedURLMessage());
    return;
  }
  // The name shown is the file name without its extension: "/Applications/Example.app" gives
  // "Example".
  const std::string name = std::filesystem::path(*application).stem().string();
  LUM_LOG_INFO << "App url: " << *application << ", displayName: " << name;
  auto alert = std::make_shared<kpui::Alert>();
  alert->accessibilityId = "LoginUnsupportedURLAlert";
  alert->messageText = localizedFormat(
      "Do you want to allow this page to open \"%@\"?",
      "Alert text for the login window alert when a web page attempts to open an unsupported URL scheme.",
      {name});
  // Allow has to be added first, because the answer is compared with kFirstButtonReturn.
  alert->addButton(
      localizedString("Allow", "Button title for login window alert to allow opening the unsupported URL."),
      "LoginUnsupportedURLAllow");
  alert->addButton(LocalizedStrings::cancel(), "LoginUnsupportedURLCancel");
  // Captures just the address, so the answer can be handled without the controller. Any response
  // but the first button leaves things as they are.
  alert->beginSheetModal(w, [url](int response) {
    LUM_LOG_INFO << "Button response: " << response;
    if (response != kpui::Alert::kFirstButtonReturn) {
      return;
    }
    LUM_LOG_INFO << "Opening " << sanitizeURL(url);
    if (!kpui::Workspace::shared().openURL(url)) {
      LUM_LOG_WARNING << "Can't open url";
    }
  });
}

// No second web view is made here: an address with an allowed scheme is handed to the system to
// open outside this window. Unlike in decidePolicy, another scheme leads to the error view without
// a question.
void LoginController::createWebView(const kpui::NavigationAction& action) {
  if (!action.url) {
    LUM_LOG_ERROR << "Failed to get navigation url";
    return;
  }
  LUM_LOG_INFO << "Create web view for " << sanitizeURL(*action.url);
  if (isURLSchemeAllowed(*action.url)) {
    if (!kpui::Workspace::shared().openURL(*action.url)) {
      LUM_LOG_ERROR << "Couldn't open url";
    }
    return;
  }
  std::weak_ptr<LoginController> weak = std::static_pointer_cast<LoginController>(shared_from_this());
  // Runs after this callback has returned, since showError lets go of the controller's web view.
  kpui::Application::shared().performOnMain([weak] {
    if (auto self = weak.lock()) {
      self->showError(unsupportedURLMessage());
    }
  });
}

void LoginController::didFinish(const std::string& url) {
  LUM_LOG_INFO << "Did finish navigation";
  if (!webView_) {
    return;
  }
  if (autoLogin_) {
    // The user's password goes only into the sign-in service's own page, never into a page that
    // another host, plain http or a redirect elsewhere shows.
    if (mayInjectCredentials(url)) {
      autoLogin_->injectCredentials(*webView_);
    } else {
      LUM_LOG_WARNING << "Not injecting credentials into " << sanitizeURL(url) << ": not the sign-in page";
    }
  }
  // The device's posture and identifiers, like the password, go only to the sign-in service's page.
  const auto isSignInPage = [signIn = auth.urlConfig().login](const std::string& page) {
    return isSignInServicePage(page, signIn);
  };
  deviceTrust_.runDeviceTrustChecks(webView_, isSignInPage);
  deviceTrust_.runIdentityParametersCheck(webView_, isSignInPage);
}

// Logs the size in place of the body, so what the page sent does not end up in the log.
void LoginController::didReceive(const kpui::ScriptMessage& message) {
  LUM_LOG_INFO << "Received " << message.name << ": " << message.body.size() << " bytes";
}

// Only a URL error with a known address can bring up the error view. Errors of other domains are
// logged and leave the window as it is.
void LoginController::didFail(const kpui::WebError& error, bool provisional) {
  const char* word = provisional ? "provisional navigation" : "navigation";
  // A URL error is about the address being loaded.
  const auto failingURL = webView_ ? webView_->url() : std::nullopt;
  if (error.domain == kpui::kURLErrorDomain && failingURL) {
    LUM_LOG_WARNING << "Did fail " << word << " for " << sanitizeURL(*failingURL) << ": "
                    << error.description;
    // A load that was cancelled, for instance because another one took its place, is no reason to
    // drop the page.
    if (error.code == kpui::kURLErrorCancelled) {
      LUM_LOG_INFO << "Ignoring cancelled error";
      return;
    }
    showError(error.description);
    return;
  }
  LUM_LOG_WARNING << "Did fail " << word << " with unknown error: " << error.description;
}

// Each path either calls the completion or moves it on to the code that will answer, and then
// ends, so it must not be touched after the move. Methods outside the list, such as server trust,
// get the default handling.
void LoginController::didReceiveChallenge(const kpui::AuthenticationChallenge& challenge,
                                          kpui::WebView::ChallengeCompletion completion) {
  const std::string& method = challenge.protectionSpace.authenticationMethod;
  const bool handled =
      method == kpui::kAuthenticationMethodDefault || method == kpui::kAuthenticationMethodHTTPBasic ||
      method == kpui::kAuthenticationMethodHTTPDigest || method == kpui::kAuthenticationMethodNTLM ||
      method == kpui::kAuthenticationMethodClientCertificate;
  if (!handled) {
    LUM_LOG_INFO << "Performing default for auth method " << method;
    completion(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    return;
  }
  // The names list the issuers the server accepts, and the certificate path is taken only when
  // there are some. A certificate challenge without names goes on to the prompt below.
  if (method == kpui::kAuthenticationMethodClientCertificate &&
      !challenge.protectionSpace.distinguishedNames.empty()) {
    LUM_LOG_INFO << "Performing client certificate authentication";
    ClientCertificateAuthentication::process(webView_.get(), challenge.protectionSpace.distinguishedNames,
                                             std::move(completion));
    return;
  }
  const auto& w = window();
  if (!w) {
    LUM_LOG_INFO << "Failed to get window, performing default for auth method " << method;
    completion(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    return;
  }
  LUM_LOG_INFO << "Prompting for auth method " << method;
  // Made at the first challenge that needs it and then kept for later ones.
  if (!challengePrompt_) {
    challengePrompt_.emplace(link_);
  }
  challengePrompt_->promptForCredentials(w, challenge, std::move(completion));
}

void LoginController::showError(const std::string& message) {
  Metrics::send(link_, Metrics::MetricName::loginError, {{Metrics::MetricParam::itemType, message}});
  // With the web view gone, navigations of it that are still waiting are dropped by
  // processNavigation.
  webView_.reset();
  std::weak_ptr<LoginController> weak = std::static_pointer_cast<LoginController>(shared_from_this());
  // The link is captured apart from the controller, so the retry is counted even if the controller
  // no longer exists.
  errorController_ = std::make_shared<LoginErrorController>(message, [weak, link = link_] {
    LUM_LOG_INFO << "Retry";
    Metrics::send(link, Metrics::MetricName::loginRetry);
    // Later: the error view that calls this is dropped by it.
    kpui::Application::shared().performOnMain([weak] {
      if (auto self = weak.lock()) {
        self->showLogin();
      }
    });
  });
  kpui::Application::shared().setNeedsDisplay();
}

}  // namespace kiv::ui
