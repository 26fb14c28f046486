// File URLs of local paths, as the windows link to folders and hand them to the file viewer, and
// the one way the windows show a local item: revealed in the file viewer, never opened.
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
// Shows the item at `path` in the file viewer (a folder as the viewer's folder, a file selected in
// its own) and brings the viewer forward. Nothing is opened: a path the sync application names
// may be an application or a script, which opening would run.
void revealPathInFileViewer(const std::string& path);

}  // namespace kiv::ui
