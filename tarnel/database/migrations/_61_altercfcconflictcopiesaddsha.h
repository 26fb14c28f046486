// Schema step 61: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _61_AlterCfCconflictCopiesAddSHA {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _61_AlterCfCconflictCopiesAddSHA::alter(io::sqlite::db& /*db*/,
                                                    const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
