// Schema step 21: Reports the nodes of temporary .xlsx and .pptx folders as deleted.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _21_FilterTempXlsFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  static std::set<std::uint64_t> getTempDocFolderInodeIds(io::sqlite::db& db);
  // The given inode first, then the nodes below it, breadth first.
  static std::vector<std::uint64_t> getNodeListWithDescendants(io::sqlite::db& db, std::uint64_t inodeId);
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // Stores one delete event for the node unless it is missing or the rules of this step exclude it.
  static void createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId);
};

// The name rules as they stood when this step was written.
namespace step21::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempDocFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step21::old

}  // namespace kiv
