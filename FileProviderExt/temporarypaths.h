// Paths inside the domain's temporary directory that a peer named: checked and removed from the
// directory down, one component at a time, never through a symbolic link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::extension {

// The components of `path` below `base`: both absolute, `path` written without "." or ".."
// components and strictly inside `base`. None otherwise. Nothing on disk is read.
std::optional<std::vector<std::string>> componentsInside(const std::filesystem::path& base,
                                                         const std::filesystem::path& path);

// Whether `path` lies strictly inside `base`, every folder on the way from `base` being a folder and
// not a symbolic link, and names a regular file.
bool isRegularFileInside(const std::filesystem::path& base, const std::filesystem::path& path);

// Removes what `path` names (a folder with everything in it, a file, a symbolic link itself),
// when it lies strictly inside `base` and the folders on the way are not symbolic links. Nothing
// below a removed folder is followed either. Returns the failure's description, or none.
std::optional<std::string> removeInside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace kiv::extension
