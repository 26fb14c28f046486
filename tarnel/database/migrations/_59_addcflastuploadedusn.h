// Schema step 59: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _59_AddCfLastUploadedUSN {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _59_AddCfLastUploadedUSN::alter(io::sqlite::db& /*db*/,
                                            const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
