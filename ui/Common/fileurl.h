// File URLs of local paths, as the windows link to folders and hand them to the file viewer.
#pragma once

#include <optional>
#include <string>

namespace kiv::ui {

// "file://" and the absolute path, each name percent-encoded; a folder's URL ends in "/".
// Nothing for a path that is not absolute.
std::optional<std::string> fileURLForPath(const std::string& path, bool isDirectory);
// The local path of a file URL (without a trailing "/" unless it is the root); nothing for any
// other URL, one with a host other than "localhost", or one whose path decodes to a NUL.
std::optional<std::string> pathForFileURL(const std::string& url);

}  // namespace kiv::ui
