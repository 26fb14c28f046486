// Schema step 41: Adds the system id of a create.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _41_AddSystemIdToItemChangeFPEOperationType {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _41_AddSystemIdToItemChangeFPEOperationType::alter(io::sqlite::db& db,
                                                               const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE itemChangeFPEOperationType ADD COLUMN systemId TEXT");
}

}  // namespace kiv
