// The answer of a prompt that the prompt manager gives itself, after its dialog closed, and the
// windows of those dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kiv::ui {

class SyncAppLink;

// Any thread: sends `buttonName` (and the box's state, when given) under the prompt's request id
// over the link of `link`'s application. Without a connection nothing is sent and nothing is
// logged; a failed call is logged at error level as `failureText` followed by the error.
void sendPromptAnswer(const std::weak_ptr<SyncAppLink>& link, std::int32_t requestId,
                      const std::string& buttonName, std::optional<bool> checkboxChecked = std::nullopt,
                      const std::string& failureText = "Error: ");

// The dialogs of the prompts that the prompt manager answers itself. Each is a window of its own:
// no thread waits for the user (a sync application that kept asking would hold every thread of
// the pool), and the answer goes out from the main thread when the user closes the dialog, in the
// order the user closes them. At most kMaxOpen are up at once; a prompt that comes while that many
// are up is logged and dropped, never shown and never answered, as the prompt queue drops one.
class PromptDialogWindows {
 public:
  static constexpr std::size_t kMaxOpen = 8;

  // What the dialog answers once the user closed it; nothing for a dialog that answers nothing.
  using Closed = std::function<void(std::optional<std::string> answer)>;
  // Shows the dialog's window (main thread) and calls `closed` once, when the user closed it.
  using Dialog = std::function<void(Closed closed)>;
  // How an answer goes out.
  using Send = std::function<void(std::int32_t requestId, const std::string& buttonName,
                                  std::optional<bool> checkboxChecked, const std::string& failureText)>;

  // The answers go out with sendPromptAnswer over the link of `link`'s application.
  explicit PromptDialogWindows(std::weak_ptr<SyncAppLink> link);
  explicit PromptDialogWindows(Send send);

  // Any thread, returns at once. On the main thread: drops the prompt when kMaxOpen dialogs are up,
  // otherwise shows the dialog and, once it closed, sends its answer under `requestId` (with the
  // box's state and the failure text as sendPromptAnswer takes them).
  void show(std::int32_t type, std::int32_t requestId, Dialog dialog,
            std::optional<bool> checkboxChecked = std::nullopt, std::string failureText = "Error: ");

  // The dialogs up (main thread).
  std::size_t openCount() const;

 private:
  struct State;
  // Shared with the work queued on the main thread.
  std::shared_ptr<State> state_;
};

}  // namespace kiv::ui
