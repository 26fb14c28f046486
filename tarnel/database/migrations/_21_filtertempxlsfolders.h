// Schema step 21: Reports the nodes of temporary .xlsx and .pptx folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"
#include "tarnel/database/migrations/oldplatformdata.h"

namespace kiv {

class _21_FilterTempXlsFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

// The name rules as they stood when this step was written.
namespace step21::old {

using PlatformSpecificData = datamigration::OldPlatformData;

bool isTempDocFolder(const boost::filesystem::path& name);
bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData);
bool isInFilteredFolder(const boost::filesystem::path& path);

}  // namespace step21::old

}  // namespace kiv
