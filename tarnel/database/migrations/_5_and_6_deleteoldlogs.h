// Schema step 5: Deletes the log files of old engine versions from the logs folder.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _5_and_6_DeleteOldLogs {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
