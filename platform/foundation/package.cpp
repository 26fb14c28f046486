#include "platform/foundation/package.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace kiv::platform {

namespace {

// Lower case, sorted for binary search.
constexpr std::array<std::string_view, 33> kPackageExtensions = {
    "app",         "appex",         "band",          "bundle",      "component",    "dsym",       "fcpbundle",
    "framework",   "imovielibrary", "kext",          "key",         "logicx",       "mdimporter", "mpkg",
    "numbers",     "pages",         "photoslibrary", "pkg",         "playground",   "plugin",     "prefpane",
    "qlgenerator", "rtfd",          "saver",         "scptd",       "sparsebundle", "theater",    "tvlibrary",
    "wdgt",        "xcarchive",     "xcodeproj",     "xcworkspace", "xpc",
};

static_assert(std::is_sorted(kPackageExtensions.begin(), kPackageExtensions.end()));

}  // namespace

bool isPackageExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') {
    extension.remove_prefix(1);
  }
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return std::binary_search(kPackageExtensions.begin(), kPackageExtensions.end(), std::string_view(lower));
}

bool isPackage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    return false;
  }
  const std::string name = (path.has_filename() ? path : path.parent_path()).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return false;
  }
  return isPackageExtension(std::string_view(name).substr(dot + 1));
}

}  // namespace kiv::platform
