// Schema step 32: Reports files with temporary download and Terramodel names as deleted.
#pragma once

#include <cstdint>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

namespace io::sqlite {
class stmt;
}

class _32_FilterBrowserAndTrimblesTerramodeTempFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // Judges the node of the per-node selection's current row; its xattrs text is column 5.
  static bool isNodeFiltered(const boost::filesystem::path& path, bool isFile, io::sqlite::stmt& statement);
  // Stores one delete event for the node unless it is missing or filtered.
  static void createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId);
};

// The name rules as they stood when this step was written.
namespace step32::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempOfficeFolder(const boost::filesystem::path& name);
bool isTempMacFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step32::old

}  // namespace kiv
