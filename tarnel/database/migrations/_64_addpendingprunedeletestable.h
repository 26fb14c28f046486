// Schema step 64: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _64_AddPendingPruneDeletesTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _64_AddPendingPruneDeletesTable::alter(io::sqlite::db& /*db*/,
                                                   const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
