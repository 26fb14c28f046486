// Schema step 49: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _49_AddCfPendingRemoteMoves {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _49_AddCfPendingRemoteMoves::alter(io::sqlite::db& /*db*/,
                                               const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
