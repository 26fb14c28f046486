/*
 * Decides by extension alone, through the uniform-type table, whether a folder counts as one
 * document; what the folder contains is not looked at.
 */
#include "platform/foundation/package.h"

#include "platform/foundation/uti.h"

#include <string>
#include <system_error>

namespace kiv::platform {

bool isPackageExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') {
    extension.remove_prefix(1);
  }
  const auto type = uti::declaredTypeForExtension(extension);
  return type && uti::conformsTo(*type, uti::kPackage);
}

bool isPackage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    return false;
  }
  // A trailing slash leaves the path without a filename, so for "Notes.app/" the name comes from
  // the parent path, "Notes.app".
  const std::string name = (path.has_filename() ? path : path.parent_path()).filename().string();
  const auto dot = name.rfind('.');
  // A name such as ".app" is a hidden folder without an extension.
  if (dot == std::string::npos || dot == 0) {
    return false;
  }
  return isPackageExtension(std::string_view(name).substr(dot + 1));
}

}  // namespace kiv::platform
