// Schema step 55: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _55_RemoveCfPendingRemoteMoves {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _55_RemoveCfPendingRemoteMoves::alter(io::sqlite::db& /*db*/,
                                                  const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
