// Which folders the system shows as one document ("packages"): those whose extension a type of
// the uniform-type table (uti.h) claims that conforms to com.apple.package.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::platform {

// Whether a folder with this extension (with or without the leading dot, any case) is a
// package: applications and other bundles, rich-text and office documents kept as
// folders, project and library folders.
bool isPackageExtension(std::string_view extension);

// Whether the item at the path (not following a final symbolic link) is a folder whose
// extension is a package extension. False for a missing or unreadable item.
bool isPackage(const std::filesystem::path& path);

}  // namespace kiv::platform

namespace kp = kiv::platform;
