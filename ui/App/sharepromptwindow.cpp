#include "ui/App/sharepromptwindow.h"

#include <limits>

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/App/debugprompt.h"
#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/KnownFolderRedirection/knownfolderprompts.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/synclink.h"
#include "ui/Notifications/promptcatalogue.h"
#include "ui/Notifications/promptdialogs.h"
#include "ui/Share/sharecontroller.h"

namespace kiv::ui {

AppPromptWindows::AppPromptWindows(std::weak_ptr<AppContext> context) : context_(std::move(context)) {}

void AppPromptWindows::showPromptWindow(std::int32_t type, const PromptData& data, std::int32_t requestId,
                                        bool silentReset) {
  if (DebugPrompt::handles(type)) {
    DebugPrompt::show(data, context_);
    return;
  }
  if (type == uiipc::PromptType::LOGIN) {
    // The presenter lives as long as the prompt manager, which the application keeps to the end.
    kiv::platform::ui::Application::shared().performOnMain(
        [this, request = LoginPresenter::requestFrom(data, requestId)] { login_.showLogin(request); });
    return;
  }
  if (KnownFolderPrompts::handles(type)) {
    KnownFolderPrompts::showAndAnswer(dialogWindows_, type, data, requestId);
    return;
  }
  if (type == uiipc::PromptType::MOVE_TO_DEFAULT_LOCATION) {
    // The presenter lives as long as the prompt manager, which the application keeps to the end.
    kiv::platform::ui::Application::shared().performOnMain([this] { showMoveToDefaultLocation(); });
    return;
  }
  if (PromptDialogs::handles(type)) {
    dialogs_.show(type, data, requestId, silentReset);
    return;
  }
  if (type != uiipc::PromptType::SHARE) {
    PromptWindowPresenter::showPromptWindow(type, data, requestId, silentReset);
    return;
  }
  auto request = shareRequestFrom(data, requestId);
  if (!request) {
    return;
  }
  LUM_LOG_INFO << "SHARE prompt: uniqueItemId=" << request->uniqueItemId
               << ", token length=" << request->token.size()
               << ", tokenExpiryInS=" << request->tokenExpiryInS;
  // The presenter lives as long as the prompt manager, which the application keeps to the end.
  kiv::platform::ui::Application::shared().performOnMain(
      [this, request = std::move(*request)] { showShare(request); });
}

std::optional<ShareRequest> AppPromptWindows::shareRequestFrom(const PromptData& data,
                                                               std::int32_t requestId) {
  const auto value = [&](const char* key) -> const std::string* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
  };
  ShareRequest request;
  request.requestId = requestId;
  for (const auto& [key, field] :
       {std::pair{"unique_item_id", &request.uniqueItemId}, std::pair{"item_type", &request.itemType},
        std::pair{"token", &request.token}}) {
    const std::string* text = value(key);
    if (!text) {
      LUM_LOG_ERROR << "Missing parameter: '" << key << "'";
      return std::nullopt;
    }
    *field = *text;
  }
  const std::string* expiry = value("token_expiry_in_s");
  const auto seconds = expiry ? parsePromptInteger(*expiry, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max())
                              : std::nullopt;
  if (!seconds) {
    LUM_LOG_ERROR << "Missing or invalid parameter: 'token_expiry_in_s'";
    return std::nullopt;
  }
  request.tokenExpiryInS = static_cast<std::int32_t>(*seconds);
  const std::string* action = value("action");
  if (!action) {
    LUM_LOG_ERROR << "Missing parameter: 'action'";
    return std::nullopt;
  }
  request.action = *action;
  return request;
}

void AppPromptWindows::showMoveToDefaultLocation() const {
  const auto delegate = context_.lock();
  const auto manager = delegate ? delegate->moveToDefaultLocationManager() : nullptr;
  if (!manager) {
    return;
  }
  if (const auto& window = manager->windowController()) {
    window->show();
    kiv::platform::ui::Application::shared().activate(true);
    return;
  }
  manager->createAndShowMoveToDefaultLocationWindow();
}

void AppPromptWindows::showShare(const ShareRequest& request) {
  LUM_LOG_INFO << "SHARE prompt: uniqueItemId=" << request.uniqueItemId << ", itemType=" << request.itemType
               << ", action=" << request.action << ", token length=" << request.token.size()
               << ", tokenExpiryInS=" << request.tokenExpiryInS;
  if (!shareController_) {
    const auto delegate = context_.lock();
    shareController_ = ShareController::create(delegate ? delegate->appVersion : std::string());
    shareController_->setClientProvider(
        [context = context_]() -> std::shared_ptr<UIToSyncConnection> { return synclink::client(context); });
  }
  shareController_->showShareWindow(request, OpenInSystemBrowser{context_});
}

}  // namespace kiv::ui
