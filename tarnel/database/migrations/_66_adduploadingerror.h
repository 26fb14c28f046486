// Schema step 66: Adds the nodes' uploading error and marks ignorable nodes with it.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _66_AddUploadingError {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
