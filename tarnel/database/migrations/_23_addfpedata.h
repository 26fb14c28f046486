// Schema step 23: Creates the first File Provider tables and the sync-anchor counter.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _23_AddFpeData {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
