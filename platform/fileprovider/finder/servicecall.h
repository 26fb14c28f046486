// Calls one service of an item the way the applications that use it do, through its endpoint:
// the enumeration service lists a container, the co-authoring service gives its properties, the
// collaboration service its version and capabilities.
#pragma once

#include <optional>
#include <string>

#include "platform/fileprovider/fileprovider.h"

namespace kiv::platform::fileprovider::finder {

// The answer as text (the listing's JSON as it came; the properties as JSON, bytes as hex), or
// throws FinderError with the service's or the connection's error. `argument`: the container to
// list (the root without one), or the file URL to name.
std::string callService(const ItemService& service, const std::optional<std::string>& argument);

}  // namespace kiv::platform::fileprovider::finder
