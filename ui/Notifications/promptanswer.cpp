#include "ui/Notifications/promptanswer.h"

#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/synclink.h"

namespace kiv::ui {

void sendPromptAnswer(std::int32_t requestId, const std::string& buttonName,
                      std::optional<bool> checkboxChecked, const std::string& failureText) {
  auto client = synclink::client();
  if (!client) {
    return;
  }
  uiipc::PromptResponse response;
  response.__set_clickedButtonName(buttonName);
  if (checkboxChecked) {
    response.__set_checkboxChecked(*checkboxChecked);
  }
  try {
    client->call([&](auto& c) { c.showPromptResponse(requestId, response); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << failureText << e.what();
  }
}

}  // namespace kiv::ui
