// Inside the prompt catalogue: reading the prompt data, the shared button lists, and the prompts
// whose texts depend on a value of the data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/Notifications/promptcatalogue.h"

namespace kiv::ui {

std::optional<std::string> valueOf(const PromptData& data, const std::string& key);
// The values of `keys` in order; nothing, with `missing(key)` logged at error level, at the first
// one absent.
std::optional<std::vector<std::string>> requiredValues(
    const PromptData& data, const std::vector<std::string>& keys,
    const std::function<std::string(const std::string&)>& missing);
std::function<std::string(const std::string&)> fixedText(std::string text);
// "Missing or invalid parameters: '<key>'".
std::string missingOrInvalid(const std::string& key);

std::vector<PromptButton> moveConfirmation();
std::vector<PromptButton> confirmOrCancel();
std::vector<PromptButton> retryOrCancel();

// A text with its comment for translators.
struct PromptText {
  const char* text;
  const char* comment;
};

// Types 1 to 5.
struct RefusalTexts {
  PromptText title;
  PromptText message;
};
const RefusalTexts& refusalTexts(std::int32_t type);

// Types 6 and 7; policy 0 classification, 1 malicious content, 2 unknown.
struct PolicyTexts {
  PromptText title;
  PromptText message;
};
PolicyTexts policyTexts(std::int32_t type, int policy);

// Type 15.
extern const PromptText kRunawayTitle;
extern const PromptText kRunawayMessage;

// Type 28, by error code.
struct SendToSignTexts {
  PromptText message;
  const char* windowId;
};
const SendToSignTexts& sendToSignTexts(const std::string& errorCode);

// Types 35 to 38: the keys (all required, the last one not shown), the message and the window.
struct MoveConfirmationTexts {
  std::vector<std::string> keys;
  PromptText message;
  const char* windowId;
};
const MoveConfirmationTexts& moveConfirmationTexts(std::int32_t type);

// Each fills title, message and the rest of `request`; false when the prompt is dropped (logged).
bool describeOpenUrlFailed(const PromptData& data, PromptRequest& request);
bool describeBulkChange(std::int32_t type, const PromptData& data, PromptRequest& request);
bool describeHideOfflineItem(const PromptData& data, PromptRequest& request);
bool describeShareFailed(const PromptData& data, const PromptCatalogueContext& context,
                         PromptRequest& request);

}  // namespace kiv::ui
