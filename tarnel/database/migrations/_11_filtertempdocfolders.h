// Schema step 11: Reports the nodes of temporary .doc and .docx folders as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _11_FilterTempDocFolders {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
