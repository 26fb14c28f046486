// Schema step 50: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _50_RenameCfTables {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _50_RenameCfTables::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
