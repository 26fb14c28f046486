#include "ui/Model/appcontext.h"

#include <filesystem>

#include "platform/foundation/uti.h"

namespace kiv::ui {

std::optional<std::string> AppInfo::getRootFolderWithoutDomainPrefix() {
  if (!kivFolderPathToDisplay.empty()) {
    return kivFolderPathToDisplay;
  }
  if (kivFolderPath.empty()) {
    return std::nullopt;
  }
  std::string last = std::filesystem::path(kivFolderPath).filename().string();
  if (last.empty()) {  // a trailing separator
    last = std::filesystem::path(kivFolderPath).parent_path().filename().string();
  }
  if (last.rfind("Kiv-", 0) != 0) {
    return std::nullopt;
  }
  kivFolderPathToDisplay = last.substr(4);
  return kivFolderPathToDisplay;
}

FileIcon AppInfo::getIconForFile(const std::string& relativePath) const {
  // Joined with one separator, whether or not the root or the relative path brings one.
  std::string path = kivFolderPath;
  if (!relativePath.empty()) {
    if (!path.empty() && path.back() != '/' && relativePath.front() != '/') {
      path += '/';
    } else if (!path.empty() && path.back() == '/' && relativePath.front() == '/') {
      path.pop_back();
    }
    path += relativePath;
  }
  // Files have only the generic icon here, so the content type's icon is used when there is one.
  FileIcon icon{path, std::nullopt};
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.size() > 1) {
    icon.contentType = kiv::platform::uti::typeForExtension(extension.substr(1), kiv::platform::uti::kData);
  }
  return icon;
}

}  // namespace kiv::ui
