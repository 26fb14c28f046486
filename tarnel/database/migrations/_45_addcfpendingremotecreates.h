// Schema step 45: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _45_AddCfPendingRemoteCreates {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _45_AddCfPendingRemoteCreates::alter(io::sqlite::db& /*db*/,
                                                 const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
