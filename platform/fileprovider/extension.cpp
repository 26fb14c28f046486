#include "platform/fileprovider/extension.h"

namespace kiv::platform::fileprovider {

std::string Request::description() const {
  if (isSystemRequest || requestingExecutable.empty()) {
    return "<NSFileProviderRequest: system>";
  }
  return "<NSFileProviderRequest: " + requestingExecutable + ">";
}

}  // namespace kiv::platform::fileprovider
