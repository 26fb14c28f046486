// Schema step 38: Gives every node without one its File Provider row.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _38_AddMissingFpeFsNodesRows {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _38_AddMissingFpeFsNodesRows::alter(io::sqlite::db& db,
                                                const boost::filesystem::path& /*logsPath*/) {
  db.exec(
      "INSERT INTO fpefsnodes (inodeId, syncAnchor, contentVersion, metadataVersion, isPackageNode, "
      "isLastContentChangeRemote) SELECT inodeId, 0, 0, 0, 0, NULL FROM fsnodes WHERE inodeId NOT IN (SELECT "
      "inodeId FROM fpefsnodes)");
}

}  // namespace kiv
