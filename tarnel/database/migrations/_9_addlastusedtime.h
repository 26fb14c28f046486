// Schema step 9: Adds the folders' last-used time, starting at now, and the parent index.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _9_AddLastUsedTime {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
