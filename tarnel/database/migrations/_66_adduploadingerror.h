// Schema step 66: Adds the nodes' uploading error and marks ignorable nodes with it.
#pragma once

#include <cstdint>

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

namespace datamigration {
struct UnsyncableFilePatterns;
}

class _66_AddUploadingError {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
  static boost::filesystem::path getPath(io::sqlite::db& db, std::uint64_t inodeId);
  // The working-set anchor to use next; 0 without the counter row.
  static std::uint64_t getCurrSyncAnchor(io::sqlite::db& db);
};

// The name rules as they stood when this step was written.
namespace step66::old {

extern const datamigration::UnsyncableFilePatterns g_unsyncable_file_patterns_constants;

using PlatformSpecificData = datamigration::OldPlatformDataWithSymlink;

bool isTemporaryFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step66::old

}  // namespace kiv
