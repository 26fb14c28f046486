// Schema step 37: Fills the size at the last consistent state of package members and filtered files.
#pragma once

#include <cstdint>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

namespace datamigration {
struct UnsyncableFilePatterns;
}

namespace io::sqlite {
class stmt;
}

class _37_UpdateSizeAtLastConsistentState {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // Judges the node of the file selection's current row; its xattrs text is column 3.
  static bool isIgnorableOrIsInFilteredFolder(const boost::filesystem::path& path, bool isFile,
                                              io::sqlite::stmt& statement);
};

// The name rules as they stood when this step was written.
namespace step37::old {

extern const datamigration::UnsyncableFilePatterns g_unsyncable_file_patterns_constants;

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempOfficeFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step37::old

}  // namespace kiv
