// One simple modal prompt as the prompt queue shows it: its texts, its buttons and what each
// button answers to the sync application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::ui {

// What pressing a button does besides answering: opens an address in the system browser.
struct PromptButtonAction {
  std::string url;
  std::int32_t actionType = 0;  // an OpenUrlActionType
  bool operator==(const PromptButtonAction&) const = default;
};

struct PromptButton {
  std::string title;
  std::string response;  // sent as the answer's clickedButtonName
  std::optional<std::string> accessibilityIdentifier;
  std::optional<PromptButtonAction> action;
  bool operator==(const PromptButton&) const = default;
};

// Filled completely by the prompt manager; the queue never changes it.
struct PromptRequest {
  std::string debounceId;  // the de-duplication key
  std::string title;
  std::string message;
  std::int32_t requestId = 0;
  std::int32_t promptType = 0;
  std::string name;  // the prompt data's "name", or empty
  // One to three buttons; none means one "OK" button answering "OK".
  std::optional<std::vector<PromptButton>> buttons;
  std::optional<std::string> accessibilityIdentifier;  // of the alert's window
  std::optional<std::string> suppressionCheckboxTitle;
};

}  // namespace kiv::ui
