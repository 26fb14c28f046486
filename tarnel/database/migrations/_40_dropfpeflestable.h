// Schema step 40: Drops the File Provider events' content paths.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _40_DropFpeFlesTable {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _40_DropFpeFlesTable::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("DROP TABLE IF EXISTS fpefles");
}

}  // namespace kiv
