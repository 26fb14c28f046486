#include "shared/mac/overrides.h"

#include <exception>
#include <filesystem>

#include "platform/foundation/paths.h"

namespace kiv {

void applyOverridesFromSandboxedPlist(const std::vector<OverrideParam*>& overrides) {
  std::filesystem::path file;
  try {
    file = kp::groupContainer(kOverridesApplicationGroupId) / "config.plist";
  } catch (const std::exception&) {
    return;
  }
  const auto stored = kp::readPlist(file);
  if (!stored) {
    return;
  }
  for (OverrideParam* param : overrides) {
    auto it = stored->find(param->key());
    if (it != stored->end()) {
      param->applyObject(it->second);
    }
  }
}

}  // namespace kiv
