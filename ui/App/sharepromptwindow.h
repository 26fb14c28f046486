// The prompt windows the application shows: the share prompt opens the share dialog, the LOGIN
// prompt a sign-in window, the move to the default location its window, the session prompts their
// dialogs (promptdialogs.h); the types whose windows this application does not have yet are handed
// to the logging presenter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ui/Login/loginpresenter.h"
#include "ui/Notifications/promptdialogs.h"
#include "ui/Notifications/promptmanager.h"

namespace kiv::ui {

class AppContext;
class ShareController;
struct ShareRequest;

class AppPromptWindows : public PromptWindowPresenter {
 public:
  // The windows of the application of `context`, held weakly.
  explicit AppPromptWindows(std::weak_ptr<AppContext> context);

  void showPromptWindow(std::int32_t type, const PromptData& data, std::int32_t requestId,
                        bool silentReset) override;
  void closeLogin(std::int32_t requestId) override { login_.closeLogin(requestId); }
  std::optional<std::string> loginFlow() override { return login_.flow(); }
  std::shared_ptr<BaseLoginController> loginController() const override { return login_.loginController(); }

  // The share request the prompt's data make, or nothing (the missing key logged at error level).
  static std::optional<ShareRequest> shareRequestFrom(const PromptData& data, std::int32_t requestId);
  // Main thread: logs the request (the token by its length only) and opens the dialog, making the
  // share controller on first use.
  void showShare(const ShareRequest& request);

  // Main thread: brings the move-back window forward, or has its manager build it.
  void showMoveToDefaultLocation() const;

  // Main thread.
  const std::shared_ptr<ShareController>& shareController() const { return shareController_; }

 private:
  const std::weak_ptr<AppContext> context_;
  std::shared_ptr<ShareController> shareController_;
  LoginPresenter login_{context_, context_};
  PromptDialogWindows dialogWindows_{context_};
  PromptDialogs dialogs_{dialogWindows_, context_};
};

}  // namespace kiv::ui
