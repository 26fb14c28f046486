// Schema step 48: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _48_AddCfFoldersMarkedForRefetch {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _48_AddCfFoldersMarkedForRefetch::alter(io::sqlite::db& /*db*/,
                                                    const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
