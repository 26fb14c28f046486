/*
 * Converts absolute local paths to file URLs and back, and shows a path in the file viewer.
 * Repeated slashes collapse on the way to a URL and trailing ones are dropped on the way back, so
 * a round trip may return a tidier path than it was given.
 */
#include "ui/Model/fileurl.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/workspace.h"

namespace kiv::ui {

std::optional<std::string> fileURLForPath(const std::string& path, bool isDirectory) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  std::string url = "file://";
  std::size_t start = 1;
  while (start <= path.size()) {
    // "/a//b c/" yields "/a", skips the empty name and adds "/b%20c". Names are encoded one by one
    // so that the separators stay plain.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      url += "/" + kp::percentEncode(std::string_view(path).substr(start, end - start));
    }
    start = end + 1;
  }
  // The root has no names, so its URL is still bare here and needs the slash even when isDirectory
  // is false.
  if (isDirectory || url == "file://") {
    url += "/";
  }
  return url;
}

std::optional<std::string> pathForFileURL(const std::string& url) {
  const auto components = kp::UrlComponents::parse(url);
  if (!components || !components->scheme || *components->scheme != "file" ||
      (components->host && !components->host->empty() && *components->host != "localhost")) {
    return std::nullopt;
  }
  auto path = kp::percentDecode(components->path);
  // A decoded NUL would cut the path short in C interfaces.
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  while (path->size() > 1 && path->back() == '/') {
    path->pop_back();
  }
  return path;
}

void revealPathInFileViewer(const std::string& path) {
  namespace fs = std::filesystem;
  auto& workspace = kiv::platform::ui::Workspace::shared();
  std::error_code ec;
  // The error_code overload doesn't throw; a missing or unreadable path counts as a file and is
  // selected in its parent.
  if (fs::is_directory(path, ec)) {
    workspace.selectFile(std::nullopt, path);
  } else {
    workspace.selectFile(path, fs::path(path).parent_path().string());
  }
  workspace.activateApplication("com.apple.finder");
}

}  // namespace kiv::ui
