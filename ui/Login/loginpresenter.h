// The sign-in windows of the LOGIN prompt: the request read from the prompt's data, one controller
// kept while prompts of the same flow follow each other, and the close the sync application asks
// for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ui/Login/baselogincontroller.h"
#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

class AppInfo;
class SyncAppLink;

class LoginPresenter {
 public:
  // The windows of the application of `app` (its version goes into the sign-in page's user
  // agent), whose answers go over the link of `link`'s application; both held weakly.
  LoginPresenter(std::weak_ptr<AppInfo> app, std::weak_ptr<SyncAppLink> link)
      : app_(std::move(app)), link_(std::move(link)) {}

  // Any thread: the data's keys, the override address only when it is the local one.
  static LoginRequest requestFrom(const PromptData& data, std::int32_t requestId);

  // Main thread.
  void showLogin(const LoginRequest& request);
  void closeLogin(std::int32_t requestId);
  const std::shared_ptr<BaseLoginController>& loginController() const { return loginController_; }

  // The flow of the current controller; any thread.
  std::optional<std::string> flow() const;

 private:
  std::weak_ptr<AppInfo> app_;
  std::weak_ptr<SyncAppLink> link_;
  std::shared_ptr<BaseLoginController> loginController_;
  std::optional<std::string> lastFlow_;
  mutable std::mutex flowMutex_;  // guards shownFlow_
  std::optional<std::string> shownFlow_;
};

}  // namespace kiv::ui
