// What both sign-in windows share: the sync application's LOGIN request as the prompt manager
// reads it, and the controller base that answers one request at a time and quits the application
// when the user closes an unfinished sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/Login/loginauth.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

inline constexpr char kLoginFlowWebKit[] = "WebKit";
inline constexpr char kLoginFlowExternalBrowser[] = "ExternalBrowser";

struct LoginRequest {
  std::int32_t requestId = 0;
  std::string username;
  std::string password;  // never logged
  std::string flow = kLoginFlowWebKit;
  std::optional<std::string> error;
  std::optional<std::string> legacyUserAgent;
  std::optional<std::string> overrideURL;
  std::optional<std::string> codeChallenge;
  std::optional<std::string> state;
};

// Main thread only.
class BaseLoginController : public std::enable_shared_from_this<BaseLoginController> {
 public:
  virtual ~BaseLoginController() = default;
  BaseLoginController(const BaseLoginController&) = delete;
  BaseLoginController& operator=(const BaseLoginController&) = delete;

  virtual void showWindowForRequest(const LoginRequest& request) = 0;
  // The window has closed: quits the application unless the sign-in finished or the sync
  // application closed it.
  void windowWillClose();

  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  // Closes the window for the sync application: the application stays.
  void closeForSyncApplication();

  LoginAuth auth;
  bool didAuth = false;
  bool shutdownOnClose = true;
  std::int32_t requestId = -1;
  std::optional<std::string> flow;
  bool alwaysOnTop = true;

 protected:
  explicit BaseLoginController(std::shared_ptr<kiv::platform::ui::Window> window);
  // Calls windowWillClose() whenever the window closes; once per window.
  void observeWindowClose();

 private:
  std::shared_ptr<kiv::platform::ui::Window> window_;
  bool observing_ = false;
};

}  // namespace kiv::ui
