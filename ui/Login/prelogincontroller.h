// The pre-sign-in window of the external-browser sign-in: a welcome page whose "Log In" opens the
// authorization URL in the user's browser; the service then redirects to the sync application,
// which finishes the sign-in and has this window closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Login/baselogincontroller.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

// The window's view tree, naming the product with `names`; "Log In" runs onLogIn.
struct PreLoginView {
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 687;
  std::function<void()> onLogIn;
  ProductNames names;
  kiv::platform::ui::Node body() const;
};

// Main thread only.
class PreLoginController : public BaseLoginController {
 public:
  // The window names the product with `names`; the browser's failures and the window's metrics go
  // over `link`, its application's.
  static std::shared_ptr<PreLoginController> create(ProductNames names, std::weak_ptr<SyncAppLink> link);

  void showWindowForRequest(const LoginRequest& request) override;
  // The button: opens the external-browser URL, each click again with the same state.
  void onClickLogin();

  // How the browser is opened, reporting over the window's link.
  OpenInSystemBrowser openInSystemBrowser;

 private:
  PreLoginController(ProductNames names, std::weak_ptr<SyncAppLink> link);
  const ProductNames names_;
  void openBrowser(const std::optional<std::string>& url);
};

}  // namespace kiv::ui
