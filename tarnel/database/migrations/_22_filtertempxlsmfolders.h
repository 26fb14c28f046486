// Schema step 22: Reports the nodes of temporary .xlsm, .pptm and .docm folders as deleted.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _22_FilterTempXlsmFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  static std::set<std::uint64_t> getTempOfficeFolderInodeIds(io::sqlite::db& db);
  // The given inode first, then the nodes below it, breadth first.
  static std::vector<std::uint64_t> getNodeListWithDescendants(io::sqlite::db& db, std::uint64_t inodeId);
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // Stores one delete event for the node unless it is missing or the rules of this step exclude it.
  static void createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId);
};

// The name rules as they stood when this step was written.
namespace step22::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempOfficeFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step22::old

}  // namespace kiv
