/*
 * Carries the user's answers to prompts back over the sync link and limits how many prompt dialogs
 * are open at once. show() moves to the main thread, takes a slot and hands the dialog a callback;
 * the first call of that callback frees the slot and sends the answer, if there is one. The state
 * is shared with the queued work and the callbacks, so they may outlive the object that started
 * them.
 */
#include "ui/Notifications/promptanswer.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

void sendPromptAnswer(const std::weak_ptr<SyncAppLink>& link, std::int32_t requestId,
                      const std::string& buttonName, std::optional<bool> checkboxChecked,
                      const std::string& failureText) {
  auto client = synclink::client(link);
  // Without a client the answer is dropped silently; only a failed call is logged.
  if (!client) {
    return;
  }
  uiipc::PromptResponse response;
  response.__set_clickedButtonName(buttonName);
  // Left unset when there is no checkbox, which keeps that apart from an unchecked one.
  if (checkboxChecked) {
    response.__set_checkboxChecked(*checkboxChecked);
  }
  try {
    client->call([&](auto& c) { c.showPromptResponse(requestId, response); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << failureText << e.what();
  }
}

struct PromptDialogWindows::State {
  Send send;
  std::size_t open = 0;  // main thread only
};

PromptDialogWindows::PromptDialogWindows(std::weak_ptr<SyncAppLink> link)
    : PromptDialogWindows([link = std::move(link)](std::int32_t requestId, const std::string& buttonName,
                                                   std::optional<bool> checkboxChecked,
                                                   const std::string& failureText) {
        sendPromptAnswer(link, requestId, buttonName, checkboxChecked, failureText);
      }) {}

PromptDialogWindows::PromptDialogWindows(Send send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

std::size_t PromptDialogWindows::openCount() const {
  return state_->open;
}

void PromptDialogWindows::show(std::int32_t type, std::int32_t requestId, Dialog dialog,
                               std::optional<bool> checkboxChecked, std::string failureText) {
  kiv::platform::ui::Application::shared().performOnMain([state = state_, type, requestId,
                                                          dialog = std::move(dialog), checkboxChecked,
                                                          failureText = std::move(failureText)] {
    // Checked on the main thread, where the count also changes, so calls from several threads
    // can't pass the limit together. A refused prompt sends no answer.
    if (state->open >= kMaxOpen) {
      LUM_LOG_WARNING << "Prompt type " << type << " with requestId " << requestId
                      << " is not shown: " << kMaxOpen << " prompt dialogs are open, the most shown at once";
      return;
    }
    ++state->open;
    // Shared because copies of the callback must agree on whether an answer was given.
    auto answered = std::make_shared<bool>(false);
    dialog([state, requestId, checkboxChecked, failureText, answered](std::optional<std::string> answer) {
      if (*answered) {
        return;
      }
      *answered = true;
      // Freed before sending and also for nullopt, so a dialog that ends without an answer must
      // still call back or its slot stays taken.
      --state->open;
      if (answer) {
        state->send(requestId, *answer, checkboxChecked, failureText);
      }
    });
  });
}

}  // namespace kiv::ui
