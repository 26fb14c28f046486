/*
 * Adds the uploadingError column, then walks the fsnodes rows and marks nodes that have an
 * ignorable name or lie in a filtered folder. Each marked node gets the error, a higher metadata
 * version and a change record under the next sync anchor. The name rules are put together in
 * step66::old from pattern lists and a temporary-folder check; the walk asks them about the node
 * itself through isIgnorable and about its folders through FolderVerdicts. The column
 * isSymlinkNode must already exist in fpefsnodes, because it is read for the nodes visited.
 */
#include "tarnel/database/migrations/_66_adduploadingerror.h"

#include <vector>

#include "fpenodemetadata_types.h"
#include "shared/logging/log.h"
#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step66::old {

using namespace datamigration;

namespace {
// Extends the shared list with this step's own patterns and keeps a fixed order. The insertion at
// index 2 leaves the first two entries in place and moves the former third one to index 4, so the
// shared list must hold at least two entries.
PatternList temporary() {
  PatternList list = lists::temporaryFirstFive();
  // The browser download names follow .partial; the Terramodel and other names come last.
  list.insert(list.begin() + 2, {makeFileNamePattern(".*[.]crdownload$", true, false),
                                 makeFileNamePattern(".*[.]part$", true, false)});
  // The last expression covers two endings at once, for example plan.~neo and plan.~nlk.
  for (const char* regex : {".*[.]nwd[~]$", ".*[.]nfw[~]$", ".*[.][~]pr$", "^.+[.]~(?:neo|nlk)$"}) {
    list.push_back(makeFileNamePattern(regex, true, false));
  }
  return list;
}
}  // namespace

// Objects at namespace scope are initialised in the order they are defined in a source file, so
// this one must stay above rules, which is constructed from it.
const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::system(), temporary());

namespace {
// Both statics are built on the first call and live until the program ends, so the returned
// reference stays valid. The first pattern fits a name such as a.docx.sb-1a2b3c4d-Xy12Zw:
// extension, two characters, then groups of eight and six.
const std::vector<SearchPattern>& temporaryFolderPatterns() {
  static const std::vector<FileNamePattern> patterns = {
      makeFileNamePattern(".*[.](doc|docx|docm|xlsx|xlsm|pptx|pptm)?[.].{2}-.{8}-.{6}", false, false),
      makeFileNamePattern(".*[.]download", false, true),
      makeFileNamePattern("\\(A Document Being Saved By \\w.*\\)", false, true),
  };
  static const std::vector<SearchPattern> list = buildSearchPatternsFromList(patterns);
  return list;
}

// The symlink flag of this step's platform data makes symbolic links ignorable.
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTemporaryFolder);
}  // namespace

// The rules object holds this function as its folder check, so a change here also changes the
// verdicts it gives.
bool isTemporaryFolder(const boost::filesystem::path& name) {
  return matchPatterns(name, false, temporaryFolderPatterns());
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step66::old

void _66_AddUploadingError::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Has to come before markError is prepared, since SQLite resolves column names at that point.
  // Existing nodes start with 0.
  db.exec("ALTER TABLE fpefsnodes ADD COLUMN uploadingError INTEGER DEFAULT 0 NOT NULL");

  io::sqlite::stmt select(db, "SELECT inodeId, isFile, parentInodeId, name, xattrs FROM fsnodes");
  // Read once and then counted in memory; the loop writes the counter back after each recorded
  // change.
  std::uint64_t anchor = getCurrSyncAnchor(db);
  io::sqlite::stmt symlink(db, "SELECT isSymlinkNode FROM fpefsnodes WHERE inodeId = ?");
  io::sqlite::stmt markError(db, "UPDATE fpefsnodes SET uploadingError = ? WHERE inodeId = ?");
  // A version still NULL (rows older than the column) counts as 0, so that it really moves
  // and the extension reads the node again.
  io::sqlite::stmt bumpVersion(
      db, "UPDATE fpefsnodes SET metadataVersion = COALESCE(metadataVersion, 0) + 1 WHERE inodeId = ?");
  io::sqlite::stmt recordChange(
      db, "INSERT INTO workingsetsyncanchortochangeditem (syncAnchor, changedItemId) VALUES (?, ?)");
  io::sqlite::stmt advanceAnchor(db, "UPDATE fpecounters SET value = ? WHERE key='nextWorkingSetSyncAnchor'");

  // The writes change other tables than fsnodes, so the selection stays open meanwhile. Each
  // folder's path and verdict are worked out once, for all of its children.
  datamigration::FolderVerdicts folders(db, step66::old::rules);
  while (select.step()) {
    auto row = select.read();
    const std::int64_t inodeId = row.int64(0);
    // The lookup statement is reused for each node and must be reset before it takes a new id.
    symlink.reset();
    symlink.bind().int64(1, inodeId);
    if (!symlink.step()) {
      KIV_LOG_ERROR << "No row returned from the query as expected";
      break;
    }
    const bool isSymlink = symlink.read().int64(0) != 0;
    const bool isFile = row.int64(1) != 0;
    const datamigration::XattrMap xattrs = migrationutils::readXattrs(row.text(4));
    const datamigration::FolderVerdicts::Verdict verdict =
        folders.judge(static_cast<std::uint64_t>(row.int64(2)), row.text(3));
    // Either reason is enough: a node with an ordinary name is still marked when its folder is
    // filtered.
    const bool marked = step66::old::isIgnorable(verdict.name, isFile,
                                                 step66::old::PlatformSpecificData{xattrs, isSymlink}) ||
                        verdict.inFilteredFolder;
    if (!marked) {
      continue;
    }

    markError.reset();
    markError.bind()
        .int32(1, static_cast<std::int32_t>(UploadingErrorReason::IGNORED_ITEM))
        .int64(2, inodeId);
    markError.step();
    bumpVersion.reset();
    bumpVersion.bind().int64(1, inodeId);
    bumpVersion.step();
    recordChange.reset();
    // With the counter at 7, this change is recorded under 7, the counter is stored as 8, and the
    // next marked node gets 8. No two changes made here share an anchor.
    recordChange.bind().int64(1, static_cast<std::int64_t>(anchor)).int64(2, inodeId);
    recordChange.step();
    advanceAnchor.reset();
    advanceAnchor.bind().int64(1, static_cast<std::int64_t>(anchor + 1));
    advanceAnchor.step();
    ++anchor;
  }
}

boost::filesystem::path _66_AddUploadingError::getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

// Only reads the counter; advancing it is left to the caller.
std::uint64_t _66_AddUploadingError::getCurrSyncAnchor(io::sqlite::db& db) {
  io::sqlite::stmt select(db, "SELECT value FROM fpecounters WHERE key='nextWorkingSetSyncAnchor'");
  return select.step() ? static_cast<std::uint64_t>(select.read().int64(0)) : 0;
}

}  // namespace kiv
