// Schema step 22: Reports the nodes of temporary .xlsm, .pptm and .docm folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _22_FilterTempXlsmFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

// The name rules as they stood when this step was written.
namespace step22::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempOfficeFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step22::old

}  // namespace kiv
