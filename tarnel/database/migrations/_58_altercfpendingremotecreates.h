// Schema step 58: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _58_AlterCfPendingRemoteCreates {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _58_AlterCfPendingRemoteCreates::alter(io::sqlite::db& /*db*/,
                                                   const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
