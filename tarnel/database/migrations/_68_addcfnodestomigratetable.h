// Schema step 68: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _68_AddCfNodesToMigrateTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _68_AddCfNodesToMigrateTable::alter(io::sqlite::db& /*db*/,
                                                const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
