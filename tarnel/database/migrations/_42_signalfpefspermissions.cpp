#include "tarnel/database/migrations/_42_signalfpefspermissions.h"

#include <cstdint>

#include "tarnel/database/migrations/migrationfilters.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void _42_SignalFpeFSPermissions::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  std::int64_t anchor = 0;
  {
    io::sqlite::stmt select(db, "SELECT value FROM fpecounters WHERE key='nextWorkingSetSyncAnchor'");
    if (!select.step()) {
      return;
    }
    anchor = select.read().int64(0);
  }

  // A version still NULL (rows that predate the column) counts as 0, so that every file's
  // metadata version really moves and the extension reads it again.
  io::sqlite::stmt bump(
      db, "UPDATE fpefsnodes SET metadataVersion = COALESCE(metadataVersion, 0) + 1 WHERE inodeId=?");
  io::sqlite::stmt record(
      db, "INSERT INTO workingsetsyncanchortochangeditem (syncAnchor, changedItemId) VALUES (?, ?)");
  io::sqlite::stmt advance(db, "UPDATE fpecounters SET value = ?     WHERE key='nextWorkingSetSyncAnchor'");
  // Every file, each once; the selection is complete before the first write.
  migration_filters::filterFiles(db, "", [&](std::uint64_t file) {
    const auto inode = static_cast<std::int64_t>(file);
    bump.reset();
    bump.bind().int64(1, inode);
    bump.step();
    record.reset();
    record.bind().int64(1, anchor).int64(2, inode);
    record.step();
    ++anchor;
    advance.reset();
    advance.bind().int64(1, anchor);
    advance.step();
  });
}

}  // namespace kiv
