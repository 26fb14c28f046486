#include "tarnel/database/migrations/_66_adduploadingerror.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void _66_AddUploadingError::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN uploadingError INTEGER DEFAULT 0 NOT NULL");
  // TODO: mark ignorable nodes and nodes in filtered folders with IGNORED_ITEM.
}

}  // namespace kiv
