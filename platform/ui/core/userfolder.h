// The owner-only folder of our uid below a shared folder of the platform root, where the view
// layer's stand-ins keep what tests and other programs of the user read.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv::platform::ui {

// `parent`/<euid>, made 0700 (with `parent`) when missing; nullopt when it cannot be made or is
// not a folder of ours (a link or someone else's folder is never written through).
std::optional<std::filesystem::path> userFolder(const std::filesystem::path& parent);

}  // namespace kiv::platform::ui
