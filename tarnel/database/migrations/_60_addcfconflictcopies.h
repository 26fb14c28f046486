// Schema step 60: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _60_AddCfConflictCopies {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _60_AddCfConflictCopies::alter(io::sqlite::db& /*db*/,
                                           const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
