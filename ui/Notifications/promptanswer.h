// The answer of a prompt that the prompt manager gives itself, after its dialog closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::ui {

// Any thread: sends `buttonName` (and the box's state, when given) under the prompt's request id.
// Without a connection nothing is sent and nothing is logged; a failed call is logged at error level
// as `failureText` followed by the error.
void sendPromptAnswer(std::int32_t requestId, const std::string& buttonName,
                      std::optional<bool> checkboxChecked = std::nullopt,
                      const std::string& failureText = "Error: ");

}  // namespace kiv::ui
