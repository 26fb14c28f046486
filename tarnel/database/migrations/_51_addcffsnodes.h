// Schema step 51: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _51_AddCfFsNodes {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _51_AddCfFsNodes::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
