// The names in a folder open as a descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

// The names of the entries in the folder open at `folder`, "." and ".." left out, read from its
// beginning through a descriptor of its own (the caller's offset is left as it was, and `folder`
// stays open); nullopt, with errno set, when it cannot be read.
std::optional<std::vector<std::string>> folderNames(int folder);

}  // namespace kiv::platform

namespace kp = kiv::platform;
