/*
 * Builds the errors of the checks and turns them into text: message() gives the bare text for an
 * answer, description() adds domain and code for the log.
 */
#include "submodules/kiv-device-trust/Classes/Shared/posturecheckerror.h"

#include "submodules/kiv-device-trust/Classes/Shared/kivdtlogger.h"

namespace kiv::devicetrust {

std::string PostureCheckError::message() const {
  // The order of the keys is the precedence: the checks' own text wins over a localized one.
  for (const char* key : {kPostureCheckUnlocalizedDescriptionKey, kLocalizedDescriptionKey}) {
    if (const auto it = userInfo.find(key); it != userInfo.end()) {
      return it->second;
    }
  }
  return description();
}

std::string PostureCheckError::description() const {
  // Code 1 with the text "x" gives: Error Domain=com.kiv.posturecheck Code=1 "x".
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code);
  for (const char* key : {kPostureCheckUnlocalizedDescriptionKey, kLocalizedDescriptionKey}) {
    if (const auto it = userInfo.find(key); it != userInfo.end()) {
      return text + " \"" + it->second + "\"";
    }
  }
  return text + " \"(null)\"";
}

void SetPostureCheckError(ErrorSlot slot, std::int64_t code, const std::string& message) {
  if (slot == nullptr) {
    return;
  }
  *slot =
      PostureCheckError{kPostureCheckErrorDomain, code, {{kPostureCheckUnlocalizedDescriptionKey, message}}};
  KIVDT_LOG(KIVDTLogLevelError, "Error: " << (*slot)->description());
}

PostureCheckError foreignError(const std::string& domain, std::int64_t code, const std::string& description) {
  // The text goes under the localized key, where message() still finds it as its second choice.
  return PostureCheckError{domain, code, {{kLocalizedDescriptionKey, description}}};
}

}  // namespace kiv::devicetrust
