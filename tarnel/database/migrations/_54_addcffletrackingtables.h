// Schema step 54: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _54_AddCfFleTrackingTables {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _54_AddCfFleTrackingTables::alter(io::sqlite::db& /*db*/,
                                              const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
