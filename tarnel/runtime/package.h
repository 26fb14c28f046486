// Whether folders are packages (shown by the system as one document).
#pragma once

#include <boost/filesystem/path.hpp>

namespace kiv::util::package {

// Whether a folder with the path's file name would be a package; the folder need not
// exist. A name without an extension is answered without touching the disk.
bool folderNameIsPackage(const boost::filesystem::path& path);

// Whether the existing item at the path is a package; false when it is missing.
bool existingFolderIsPackage(const boost::filesystem::path& path);

}  // namespace kiv::util::package
