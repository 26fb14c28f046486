// The prompt types the sync application may ask for: how each is presented, and for those shown
// as simple alerts of the prompt queue, the request built from the prompt's data (texts, buttons,
// window identifier, de-duplication key).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ui/Notifications/promptrequest.h"

namespace kiv::ui {

using PromptData = std::map<std::string, std::string>;

enum class PromptWay {
  queuedAlert,   // a request of the prompt queue
  directAnswer,  // a modal window after which the manager answers itself
  windowOnMain,  // a window of its own on the main queue
  logOnly,       // only logged
  unknown,       // no such prompt: only logged
};

PromptWay promptWay(std::int32_t type);

// What the texts are filled with besides the prompt's data.
struct PromptCatalogueContext {
  std::string appDisplayName;
  std::string companyName;
  // The address of the support site, without a trailing "/".
  std::string supportSite = "https://support.kiv.com";
  // The storage location moved: makes the configured volume the selected one and gives its
  // name, or nothing when it is not known (called on the calling thread).
  std::function<std::optional<std::string>()> selectConfiguredVolume;
};

// The queue's request for a prompt of the queuedAlert way; nothing, with the reason logged at
// error level, when the data lacks what the type needs or names something unknown.
std::optional<PromptRequest> makeQueuedPrompt(std::int32_t type, const PromptData& data,
                                              std::int32_t requestId, const PromptCatalogueContext& context);

// A whole decimal number, with an optional sign, that fits the type; nothing otherwise.
std::optional<std::int64_t> parsePromptInteger(const std::string& text, std::int64_t min, std::int64_t max);

// A count as the English locale groups it: 12345 gives "12,345".
std::string groupedNumber(std::int64_t value);

}  // namespace kiv::ui
