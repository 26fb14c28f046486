#include "tarnel/database/migrations/_22_filtertempxlsmfolders.h"

#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step22::old {

using namespace datamigration;

// Before the escaped dots of the system names and the download and Terramodel temporary names;
// the temporary folders of macro-enabled documents were not known yet.
const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), lists::temporaryFirstFive());

namespace {
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTempOfficeFolder);
}  // namespace

bool isTempOfficeFolder(const boost::filesystem::path& name) {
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

}  // namespace step22::old

void _22_FilterTempXlsmFolders::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  datamigration::visitSubtreesDeepestFirst(db, getTempOfficeFolderInodeIds(db), [&db](std::uint64_t inodeId) {
    createDeleteFleForNode(db, inodeId);
  });
}

std::set<std::uint64_t> _22_FilterTempXlsmFolders::getTempOfficeFolderInodeIds(io::sqlite::db& db) {
  std::set<std::uint64_t> folders;
  io::sqlite::stmt select(
      db,
      "SELECT inodeId FROM fsnodes WHERE isFile = 0 AND (name LIKE '%.xlsm.__-________-______' OR name LIKE "
      "'%.pptm.__-________-______' OR name LIKE '%.docm.__-________-______')");
  while (select.step()) {
    folders.insert(static_cast<std::uint64_t>(select.read().int64(0)));
  }
  return folders;
}

std::vector<std::uint64_t> _22_FilterTempXlsmFolders::getNodeListWithDescendants(io::sqlite::db& db,
                                                                                 std::uint64_t inodeId) {
  return datamigration::getNodeListWithDescendants(db, inodeId);
}

boost::filesystem::path _22_FilterTempXlsmFolders::getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

void _22_FilterTempXlsmFolders::createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId) {
  datamigration::createDeleteFleForNode(
      db, inodeId, [](const boost::filesystem::path& path, bool isFile, io::sqlite::stmt& statement) {
        const datamigration::XattrMap xattrs = migrationutils::readXattrs(statement.read().text(5));
        return step22::old::isIgnorable(path.filename(), isFile, step22::old::PlatformSpecificData{xattrs}) ||
               step22::old::isInFilteredFolder(path);
      });
}

}  // namespace kiv
