// Schema step 11: Reports the nodes of temporary .doc and .docx folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _11_FilterTempDocFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

// The name rules as they stood when this step was written.
namespace step11::old {

using PlatformSpecificData = datamigration::OldPlatformData;

// Whether the path's top-level component is ".TemporaryItems", ignoring ASCII case.
bool isTemporaryItemsFolder(const boost::filesystem::path& path);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step11::old

}  // namespace kiv
