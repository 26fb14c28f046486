// The share dialog: one window showing the service's share page for one item, opened on the sync
// application's share prompt, closed when the page asks, when the page cannot be shown (reported
// back), when its access token expires or when a new request arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "item_types.h"
#include "platform/dispatch/runloop.h"
#include "platform/ui/core/node.h"
#include "ui/Model/webappurls.h"
#include "ui/Share/sharewebview.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

// What the share prompt asks for.
struct ShareRequest {
  std::int32_t requestId = 0;
  std::string uniqueItemId;
  std::string itemType;  // "folder" (any case) is a folder, anything else a file
  std::string action;
  std::string token;  // never logged
  std::int32_t tokenExpiryInS = 0;
  std::optional<std::string> webAppUrlOverride;
};

class ShareError : public std::runtime_error {
 public:
  enum class Code { noShareRequestAvailable };
  explicit ShareError(Code code) : std::runtime_error("noShareRequestAvailable"), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// The window's root view: the web view with a loading cover over it until the page has finished.
struct ShareView {
  std::uint64_t webViewNumber = 0;
  bool isLoading = true;
  // Nothing when the main bundle has none.
  static std::optional<std::string> busyImagePath();
  kiv::platform::ui::Node body() const;
};

// Main thread only. Made once and kept for the life of the application; every request gets a new
// window and a new web view.
class ShareController : public std::enable_shared_from_this<ShareController> {
 public:
  static constexpr int kWindowWidth = 480;
  static constexpr int kWindowHeight = 600;

  // `appVersion` goes into the share page's user agent.
  static std::shared_ptr<ShareController> create(std::string appVersion);
  ~ShareController();
  ShareController(const ShareController&) = delete;
  ShareController& operator=(const ShareController&) = delete;

  // Closes any open dialog, then opens one for the request.
  void showShareWindow(const ShareRequest& shareRequest, OpenInSystemBrowser openInSystemBrowser);
  // Throws ShareError when there is no request.
  ItemIdentifier getItemIdentifier() const;
  void reportFailureAndCloseDialog(ShareFailureReason failureReason);
  // Hands the page's e-mail request to the sync application; the dialog stays open.
  void emailSharedLink(const std::string& emailData);
  void windowWillClose();

  // The request of the current or last dialog; its token is cleared when the dialog closes.
  const std::optional<ShareRequest>& shareRequest() const { return shareRequest_; }
  const std::shared_ptr<WindowController>& windowController() const { return windowController_; }
  const std::string webAppKivDriveContentSharingPath = "/app-api/end-user-web/kiv-drive-content-sharing";
  // The open dialog's web view, or nullptr.
  std::shared_ptr<kiv::platform::ui::WebView> webView() const;

  // Where reports go, given by the controller's maker; none without one.
  void setClientProvider(std::function<std::shared_ptr<UIToSyncConnection>()> provider) {
    clientProvider_ = std::move(provider);
  }

 private:
  explicit ShareController(std::string appVersion) : appVersion_(std::move(appVersion)) {}
  struct Dialog;

  void openDialog(std::optional<std::string> userAgent, OpenInSystemBrowser openInSystemBrowser);
  void startExpiryTimer(std::int32_t expiryInSeconds);
  void stopExpiryTimer();
  void closeWindow();
  std::shared_ptr<UIToSyncConnection> client() const;

  std::optional<ShareRequest> shareRequest_;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> expiryTimer_;
  std::shared_ptr<WindowController> windowController_;
  std::shared_ptr<Dialog> dialog_;
  std::uint64_t generation_ = 0;  // tells a late user-agent answer from the current request's
  std::function<std::shared_ptr<UIToSyncConnection>()> clientProvider_;
  const std::string appVersion_;
};

}  // namespace kiv::ui
