// Schema step 52: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _52_AddCfLastSavedUsns {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _52_AddCfLastSavedUsns::alter(io::sqlite::db& /*db*/,
                                          const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
