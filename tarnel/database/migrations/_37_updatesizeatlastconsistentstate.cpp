/*
 * Copies size into sizeAtLastConsistentState for cached files where that value is still 0, in two
 * passes. One statement handles package members; a walk over the file nodes then handles those
 * whose name, or a folder above them, is excluded by the name rules frozen here. FolderVerdicts
 * supplies the folder part, isIgnorable judges the name with its xattrs, and one reused update
 * statement writes the row.
 */
#include "tarnel/database/migrations/_37_updatesizeatlastconsistentstate.h"

#include <vector>

#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step37::old {

using namespace datamigration;

const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), lists::temporaryFirstFive());

namespace {
// Depends on the constants defined just above, which initialise first because they come first.
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTempOfficeFolder);
}  // namespace

bool isTempOfficeFolder(const boost::filesystem::path& name) {
  // Names without the tail are turned away before the regular expression runs.
  if (!hasOfficeTemporaryTail(name.native())) {
    return false;
  }
  // Budget.xlsx.ab-12345678-abcdef matches; Budget.xlsm.ab-12345678-abcdef does not.
  static const boost::regex expression(".*[.](doc|docx|xlsx|pptx)?[.].{2}-.{8}-.{6}",
                                       boost::regex::perl | boost::regex::icase);
  return matchesWholeName(name, expression);
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step37::old

void _37_UpdateSizeAtLastConsistentState::alter(io::sqlite::db& db,
                                                const boost::filesystem::path& /*logsPath*/) {
  // A packageRoot of 0 or NULL is not matched. A cached size of 120 with a recorded 0 becomes 120,
  // while a recorded 80 stays 80.
  db.exec(
      "UPDATE cachefiles SET sizeAtLastConsistentState = size WHERE inodeId IN (SELECT inodeId FROM fsnodes "
      "WHERE isFile = 1 AND packageRoot <> 0) AND sizeAtLastConsistentState = 0");

  // The updates change cachefiles only, so the selection over fsnodes stays open meanwhile.
  io::sqlite::stmt select(db, "SELECT inodeId, parentInodeId, name, xattrs from fsnodes where isFile = 1");
  // The test for 0 keeps values that were already recorded, including nonzero ones filled by the
  // statement above.
  io::sqlite::stmt update(db,
                          "UPDATE cachefiles SET sizeAtLastConsistentState = size WHERE "
                          "sizeAtLastConsistentState = 0 AND inodeId = ?");
  // Each folder's path and verdict once, for all of its files; per file only the name is tested.
  datamigration::FolderVerdicts folders(db, step37::old::rules);
  while (select.step()) {
    auto row = select.read();
    const datamigration::FolderVerdicts::Verdict verdict =
        folders.judge(static_cast<std::uint64_t>(row.int64(1)), row.text(2));
    const datamigration::XattrMap xattrs = migrationutils::readXattrs(row.text(3));
    // True is passed as isFile because the selection takes files only; either a matching name or
    // an excluded folder is enough.
    if (step37::old::isIgnorable(verdict.name, true, step37::old::PlatformSpecificData{xattrs}) ||
        verdict.inFilteredFolder) {
      // Needed before each new binding, as the statement may have been stepped for an earlier
      // file.
      update.reset();
      update.bind().int64(1, row.int64(0));
      update.step();
    }
  }
}

boost::filesystem::path _37_UpdateSizeAtLastConsistentState::getPath(io::sqlite::db& db,
                                                                     std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

// Makes the same two checks as the loop in alter, but tests a full path instead of taking a stored
// folder verdict.
bool _37_UpdateSizeAtLastConsistentState::isIgnorableOrIsInFilteredFolder(const boost::filesystem::path& path,
                                                                          bool isFile,
                                                                          io::sqlite::stmt& statement) {
  const datamigration::XattrMap xattrs = migrationutils::readXattrs(statement.read().text(3));
  return step37::old::isIgnorable(path.filename(), isFile, step37::old::PlatformSpecificData{xattrs}) ||
         step37::old::isInFilteredFolder(path);
}

}  // namespace kiv
