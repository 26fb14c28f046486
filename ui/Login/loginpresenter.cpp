/*
 * Turns the data of a sign-in prompt into a LoginRequest and picks the window that shows it: the
 * external-browser flow gets a PreLoginController, any other flow a LoginController. showLogin()
 * first decides whether the present controller can stay, then creates one if needed and hands it
 * the request. closeLogin() closes the window but keeps the controller, so a later browser prompt
 * can reuse it.
 */
#include "ui/Login/loginpresenter.h"

#include "shared/logging/lumlog.h"
#include "ui/Login/logincontroller.h"
#include "ui/Login/prelogincontroller.h"
#include "ui/Model/appcontext.h"
#include "ui/Notifications/overrideurl.h"

namespace kiv::ui {

// Missing keys become empty strings for the user name and password, no value for the other
// optional fields, and the web view flow for "flow".
LoginRequest LoginPresenter::requestFrom(const PromptData& data, std::int32_t requestId) {
  const auto value = [&](const char* key) -> std::optional<std::string> {
    const auto it = data.find(key);
    return it == data.end() ? std::nullopt : std::optional(it->second);
  };
  LoginRequest request;
  request.requestId = requestId;
  request.username = value("username").value_or("");
  request.password = value("password").value_or("");
  request.error = value("error");
  request.legacyUserAgent = value("useragent");
  request.overrideURL = validateOverrideURL(value("url"));
  request.flow = value("flow").value_or(kLoginFlowWebKit);
  request.codeChallenge = value("codechallenge");
  request.state = value("state");
  return request;
}

void LoginPresenter::showLogin(const LoginRequest& request) {
  LUM_LOG_INFO << "Show login";
  // lastFlow_ is set only beside a browser controller and cleared beside a web view one, so a web
  // view controller is replaced even when the same flow comes again.
  if (loginController_ && lastFlow_ && request.flow == *lastFlow_) {
    if (request.flow == kLoginFlowExternalBrowser) {
      loginController_->auth = LoginAuth();
    }
  } else {
    // A window replaced by another one goes without quitting the application.
    if (loginController_) {
      loginController_->closeForSyncApplication();
    }
    loginController_.reset();
  }
  if (loginController_) {
    // Reused.
  } else if (request.flow == kLoginFlowExternalBrowser) {
    loginController_ = PreLoginController::create(ProductNames::of(app_), link_);
    lastFlow_ = request.flow;
  } else {
    const auto app = app_.lock();
    loginController_ =
        LoginController::create(app ? app->appVersion : std::string(), ProductNames::of(app.get()), link_);
    lastFlow_.reset();
  }
  loginController_->showWindowForRequest(request);
  // The lock covers just the copy that flow() reads from other threads; the window work above is
  // done without it.
  std::lock_guard<std::mutex> lock(flowMutex_);
  shownFlow_ = request.flow;
}

void LoginPresenter::closeLogin(std::int32_t requestId) {
  if (!loginController_) {
    LUM_LOG_WARNING << "closeLogin called, but no loginController created.";
    return;
  }
  // A late close must not shut a newer prompt's window: with request 8 showing, a close for 7 is
  // logged and ignored.
  if (requestId != loginController_->requestId) {
    LUM_LOG_WARNING << "closeLogin called with incorrect requestId. " << loginController_->requestId
                    << "!=" << requestId;
    return;
  }
  LUM_LOG_INFO << "Closing login dialog. (requestId=" << requestId << ")";
  loginController_->closeForSyncApplication();
}

std::optional<std::string> LoginPresenter::flow() const {
  std::lock_guard<std::mutex> lock(flowMutex_);
  return shownFlow_;
}

}  // namespace kiv::ui
