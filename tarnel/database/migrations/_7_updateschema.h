// Schema step 7: Replaces the archive columns of events, nodes and cache records by one column per field.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _7_UpdateSchema {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
