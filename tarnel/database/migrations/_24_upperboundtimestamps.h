// Schema step 24: Caps node times at the largest 32-bit value and reports changed files.
#pragma once

#include <cstdint>
#include <string>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _24_UpperBoundTimeStamps {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  // The names of the node and its ancestors, top-most first.
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // Stores one update event for the file unless the rules of this step exclude it.
  static void createUpdateFleForNode(io::sqlite::db& db, std::uint64_t inodeId, bool isFile,
                                     std::uint64_t parentInodeId, const std::string& name,
                                     const std::string& xattrs, std::uint64_t oldCreatedAt,
                                     std::uint64_t oldModifiedAt, std::uint64_t newCreatedAt,
                                     std::uint64_t newModifiedAt);
};

// The name rules as they stood when this step was written.
namespace step24::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempOfficeFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step24::old

}  // namespace kiv
