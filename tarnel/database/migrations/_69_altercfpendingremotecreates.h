// Schema step 69: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _69_AlterCfPendingRemoteCreates {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _69_AlterCfPendingRemoteCreates::alter(io::sqlite::db& /*db*/,
                                                   const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
