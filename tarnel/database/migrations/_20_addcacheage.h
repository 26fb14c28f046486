// Schema step 20: Adds the cache records' age, starting at now for records that hold anything.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _20_AddCacheAge {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
