/*
 * Looks a text up in the main bundle, or returns the key when there is no bundle.
 */
#include "FileProviderExt/localizedtext.h"

#include "platform/foundation/bundle.h"

namespace kiv::extension {

std::string localizedText(std::string_view key, std::string_view /*comment*/) {
  const auto bundle = kp::Bundle::main();
  return bundle ? bundle->localizedString(key, key, "") : std::string(key);
}

}  // namespace kiv::extension
