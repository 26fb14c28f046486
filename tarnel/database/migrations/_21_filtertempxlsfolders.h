// Schema step 21: Reports the nodes of temporary .xlsx and .pptx folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _21_FilterTempXlsFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
