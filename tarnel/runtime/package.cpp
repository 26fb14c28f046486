#include "tarnel/runtime/package.h"

#include <boost/filesystem/operations.hpp>

#include "platform/foundation/package.h"

namespace fs = boost::filesystem;

namespace kiv::util::package {

bool existingFolderIsPackage(const fs::path& path) {
  return platform::isPackage(path.native());
}

bool folderNameIsPackage(const fs::path& path) {
  if (!path.has_extension()) {
    return false;
  }
  // Ask about a real folder of that name, so the answer is the system's own at this moment.
  boost::system::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec) / fs::unique_path("%%%%-%%%%-%%%%-%%%%", ec);
  if (ec) {
    return false;
  }
  const fs::path probe = parent / path.filename();
  fs::create_directories(probe, ec);
  bool result = false;
  if (!ec) {
    result = existingFolderIsPackage(probe);
  }
  // The unique parent goes too, so no call leaves a folder behind.
  fs::remove_all(parent, ec);
  return result;
}

}  // namespace kiv::util::package
