// Schema step 22: Reports the nodes of temporary .xlsm, .pptm and .docm folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _22_FilterTempXlsmFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
