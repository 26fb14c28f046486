// Schema step 47: Adds the hidden-extension flag: folders that are not package roots show theirs.
#pragma once

#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

class _47_AddIsExtensionHidden {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _47_AddIsExtensionHidden::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  if (!migrationutils::fpefsnodesExists(db)) {
    return;
  }
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN isExtensionHidden INTEGER default 1");
  db.exec(
      "UPDATE fpefsnodes SET isExtensionHidden = 0 WHERE inodeId IN (SELECT inodeId FROM fsnodes WHERE "
      "isFile = 0 AND inodeId != packageRoot)");
}

}  // namespace kiv
