/*
 * Opens the share page for one item in its own window and takes the dialog down again when that
 * window closes. The request is stored first, the user agent is then looked up through a callback,
 * and only the answer for the latest request goes on to build the web view, the window and the
 * expiry timer. Page callbacks, the timer and a new request end a dialog by closing its window,
 * whose close handler calls windowWillClose to drop the dialog and clear the token. Callbacks hold
 * weak pointers, so one that arrives late finds nothing and does nothing.
 */
#include "ui/Share/sharecontroller.h"

#include <algorithm>
#include <chrono>

#include "platform/foundation/bundle.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Views/loginuseragent.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// The page's content view; the window holds nothing of its own.
class ShareViewController : public ViewController {
 public:
  explicit ShareViewController(std::function<kpui::Node()> body) : body_(std::move(body)) {}
  kpui::Node view() const override { return body_(); }

 private:
  std::function<kpui::Node()> body_;
};

// The web application's host, as the sync application behind `client` names it.
std::string shareWebAppHost(const std::shared_ptr<UIToSyncConnection>& client) {
  // The default address supplies the host when the configured one does not parse or has a missing
  // or empty host.
  const auto base = kiv::platform::UrlComponents::parse(WebAppConfig::kivWebappUrl(client));
  if (base && base->host && !base->host->empty()) {
    return *base->host;
  }
  return kiv::platform::UrlComponents::parse(kDefaultWebappUrl)->host.value_or("");
}

std::string shareLanguageCode() {
  const auto languages = kiv::platform::userPreferredLanguages();
  return languages.empty() ? "en-US" : languages.front();
}

}  // namespace

struct ShareController::Dialog {
  std::shared_ptr<ShareWebView::Coordinator> coordinator;
  std::shared_ptr<kpui::WebView> webView;
  bool isLoading = true;
};

std::optional<std::string> ShareView::busyImagePath() {
  const auto bundle = kiv::platform::Bundle::main();
  if (!bundle) {
    return std::nullopt;
  }
  return (bundle->path() / "Contents" / "Resources" / "common_resources" / "Busy.gif").string();
}

// The web node comes first and carries just the web view's number; the cover, while loading,
// follows as the second child. Without an image path the cover is still added, as plain white.
kpui::Node ShareView::body() const {
  kpui::Node root(kpui::kind::kBox, "ShareView");
  root.prop("minWidth", std::to_string(ShareController::kWindowWidth))
      .prop("minHeight", std::to_string(ShareController::kWindowHeight));
  root.child(kpui::Node(kpui::kind::kWeb, "ShareWebView").prop("webView", std::to_string(webViewNumber)));
  if (isLoading) {
    kpui::Node cover(kpui::kind::kBox, "ShareLoadingCover");
    cover.prop("color", "white");
    if (auto path = busyImagePath()) {
      cover.child(kpui::Node(kpui::kind::kImage, "ShareBusyImage")
                      .prop("path", *path)
                      .prop("width", "24")
                      .prop("height", "24"));
    }
    root.child(std::move(cover));
  }
  return root;
}

std::shared_ptr<ShareController> ShareController::create(std::string appVersion) {
  return std::shared_ptr<ShareController>(new ShareController(std::move(appVersion)));
}

ShareController::~ShareController() {
  stopExpiryTimer();
}

// Asks the provider anew on each call. Callers must handle nullptr, which is what they get when no
// provider was set.
std::shared_ptr<UIToSyncConnection> ShareController::client() const {
  return clientProvider_ ? clientProvider_() : nullptr;
}

std::shared_ptr<kpui::WebView> ShareController::webView() const {
  return dialog_ ? dialog_->webView : nullptr;
}

// The old window is closed before the new request is stored, because windowWillClose clears the
// token held in shareRequest_; in the other order the new request would lose its token.
void ShareController::showShareWindow(const ShareRequest& shareRequest,
                                      OpenInSystemBrowser openInSystemBrowser) {
  stopExpiryTimer();
  closeWindow();
  shareRequest_ = shareRequest;
  // If request A takes 1 and request B takes 2 before A's answer arrives, A's callback compares 1
  // with 2 and stops.
  const std::uint64_t generation = ++generation_;
  std::weak_ptr<ShareController> weak = shared_from_this();
  LoginUserAgent::determineDefaultUserAgent(
      appVersion_, [weak, generation, openInSystemBrowser](std::optional<std::string> agent) {
        auto self = weak.lock();
        // A later request has taken over meanwhile: it opens its own dialog.
        if (self && self->generation_ == generation) {
          self->openDialog(std::move(agent), openInSystemBrowser);
        }
      });
}

// Needs shareRequest_ to be set, which showShareWindow does before it asks for the user agent.
void ShareController::openDialog(std::optional<std::string> userAgent,
                                 OpenInSystemBrowser openInSystemBrowser) {
  const ShareRequest& request = *shareRequest_;
  std::weak_ptr<ShareController> weak = shared_from_this();
  auto dialog = std::make_shared<Dialog>();
  // Given to the callbacks as a weak pointer, so that none of them keeps the dialog alive after
  // windowWillClose has dropped it.
  std::weak_ptr<Dialog> weakDialog = dialog;

  ShareWebView view;
  view.itemId = request.uniqueItemId;
  view.itemType = request.itemType;
  view.action = request.action;
  view.userAgent = std::move(userAgent);
  view.token = request.token;
  view.languageCode = shareLanguageCode();
  view.webAppDomain = shareWebAppHost(client());
  view.webAppKivDriveContentSharingPath = webAppKivDriveContentSharingPath;
  view.webAppUrlOverride = request.webAppUrlOverride;
  view.openInSystemBrowser = openInSystemBrowser;
  view.onWindowClose = [weak] {
    if (auto self = weak.lock()) {
      self->stopExpiryTimer();
      self->closeWindow();
    }
  };
  view.onNavigationError = [weak](ShareFailureReason reason) {
    if (auto self = weak.lock()) {
      self->reportFailureAndCloseDialog(reason);
    }
  };
  view.onEmailSharedLink = [weak](const std::string& emailData) {
    if (auto self = weak.lock()) {
      self->emailSharedLink(emailData);
    }
  };
  // Only flips the flag; the content callback below reads it the next time the view is built and
  // then leaves out the cover.
  view.onNavigationFinished = [weakDialog] {
    if (auto d = weakDialog.lock()) {
      d->isLoading = false;
    }
  };
  dialog->coordinator = view.makeCoordinator();
  dialog->webView = view.makeWebView(dialog->coordinator);
  dialog_ = dialog;

  auto window = kpui::Window::create("ShareWindow");
  window->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable);
  window->setTitlebarAppearsTransparent(true);
  window->setTitle("Kiv");
  window->center();
  window->setContentSize(kWindowWidth, kWindowHeight);
  auto content = std::make_shared<ShareViewController>([weakDialog] {
    auto d = weakDialog.lock();
    return ShareView{d ? d->webView->number() : 0, d ? d->isLoading : false}.body();
  });
  content->setWindow(window);
  // Serves only to compare addresses and is never dereferenced. Capturing the shared pointer
  // instead would let the window's own handler keep the window alive.
  kpui::Window* shown = window.get();
  // Acts only while the closing window is still the current one, so a late close of an earlier
  // window cannot tear down its successor's dialog.
  window->onClosed([weak, shown] {
    auto self = weak.lock();
    if (self && self->windowController_ && self->windowController_->window().get() == shown) {
      self->windowWillClose();
    }
  });
  windowController_ = std::make_shared<WindowController>(window, content);

  kpui::Application::shared().activate(true);
  windowController_->showWindow();
  // The token's lifetime is counted from here, once the window is shown, not from the arrival of
  // the request.
  startExpiryTimer(request.tokenExpiryInS);
}

void ShareController::startExpiryTimer(std::int32_t expiryInSeconds) {
  stopExpiryTimer();
  std::weak_ptr<ShareController> weak = shared_from_this();
  // A negative lifetime counts as zero: -5 gives a delay of 0 seconds, so the dialog closes as
  // soon as the loop runs the timer.
  const auto delay = std::chrono::seconds(std::max<std::int32_t>(expiryInSeconds, 0));
  expiryTimer_ = kpui::Application::shared().mainLoop().addTimer(delay, false, [weak] {
    if (auto self = weak.lock()) {
      self->expiryTimer_.reset();  // a one-shot timer is gone once it has fired
      self->closeWindow();
    }
  });
}

// Can be called repeatedly, since the id is cleared along with its source. The timer's callback
// clears the id before closing the window, so windowWillClose does not try to remove a source that
// has already fired.
void ShareController::stopExpiryTimer() {
  if (expiryTimer_) {
    kpui::Application::shared().mainLoop().removeSource(*expiryTimer_);
    expiryTimer_.reset();
  }
}

// The local copy keeps the controller alive during the call, because the window's close handler
// resets windowController_ before close() returns.
void ShareController::closeWindow() {
  if (auto controller = windowController_) {
    controller->window()->close();
  }
}

ItemIdentifier ShareController::getItemIdentifier() const {
  if (!shareRequest_) {
    LUM_LOG_ERROR << "Share dialog: Cannot get item identifier - no share request available";
    throw ShareError(ShareError::Code::noShareRequestAvailable);
  }
  std::string type = shareRequest_->itemType;
  // Lowers ASCII letters only, independent of the locale: 'F' is 70 and becomes 102, 'f'. Other
  // bytes stay as they are.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  ItemIdentifier identifier;
  identifier.__set_id(shareRequest_->uniqueItemId);
  identifier.__set_itemType(type == "folder" ? 1 : 0);
  identifier.__set_fileSystem(1);
  return identifier;
}

// An exception from the lookup or the call is logged and goes no further, so the dialog closes
// even when the report could not be sent.
void ShareController::reportFailureAndCloseDialog(ShareFailureReason failureReason) {
  try {
    const ItemIdentifier identifier = getItemIdentifier();
    const std::string action = shareRequest_->action;
    if (auto link = client()) {
      link->call([&](auto& c) { c.reportShareDialogFailure(identifier, failureReason, action); });
    }
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error while reporting share dialog failure: " << e.what();
  }
  stopExpiryTimer();
  closeWindow();
}

void ShareController::emailSharedLink(const std::string& emailData) {
  try {
    const ItemIdentifier identifier = getItemIdentifier();
    if (auto link = client()) {
      link->call([&](auto& c) { c.emailSharedLink(identifier, emailData); });
    }
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error while emailing shared link: " << e.what();
  }
}

// The request itself stays, without its token, so getItemIdentifier still works after the dialog
// has closed.
void ShareController::windowWillClose() {
  stopExpiryTimer();
  windowController_.reset();
  dialog_.reset();
  // The token is of no use once its dialog has gone; it is not kept in memory longer than that.
  if (shareRequest_) {
    shareRequest_->token.clear();
  }
}

}  // namespace kiv::ui
