#include "tarnel/database/migrations/_11_filtertempdocfolders.h"

#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step11::old {

using namespace datamigration;

namespace {
PatternList webOnly() {
  return {makeFileNamePattern(".*[.]gdoc$", true, false), makeFileNamePattern(".*[.]gsheet$", true, false),
          makeFileNamePattern(".*[.]webdoc$", true, false)};
}
}  // namespace

// Before the escaped dots of the system names, the download and Terramodel temporary names, and
// the online documents that left the web-only list.
const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), lists::temporaryFirstFive(), webOnly());

namespace {
// No temporary-folder test yet: a folder is ignorable only as an alias. One expression per
// entry, as this step built its list.
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, nullptr,
                            FrozenNameRules::PatternForm::OnePerEntry);
}  // namespace

bool isTemporaryItemsFolder(const boost::filesystem::path& path) {
  return isBelowTopLevelTemporaryItems(path);
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step11::old

void _11_FilterTempDocFolders::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  datamigration::visitSubtreesDeepestFirst(db, getTempDocFolderInodeIds(db), [&db](std::uint64_t inodeId) {
    createDeleteFleForNode(db, inodeId);
  });
}

std::set<std::uint64_t> _11_FilterTempDocFolders::getTempDocFolderInodeIds(io::sqlite::db& db) {
  std::set<std::uint64_t> folders;
  io::sqlite::stmt select(db,
                          "SELECT inodeId FROM fsnodes WHERE isFile = 0 AND (name LIKE "
                          "'%.doc.__-________-______' OR name LIKE '%.docx.__-________-______')");
  while (select.step()) {
    folders.insert(static_cast<std::uint64_t>(select.read().int64(0)));
  }
  return folders;
}

std::vector<std::uint64_t> _11_FilterTempDocFolders::getNodeListWithDescendants(io::sqlite::db& db,
                                                                                std::uint64_t inodeId) {
  return datamigration::getNodeListWithDescendants(db, inodeId);
}

boost::filesystem::path _11_FilterTempDocFolders::getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

void _11_FilterTempDocFolders::createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId) {
  datamigration::createDeleteFleForNode(
      db, inodeId, [](const boost::filesystem::path& path, bool isFile, io::sqlite::stmt& statement) {
        const datamigration::XattrMap xattrs = migrationutils::readXattrs(statement.read().text(5));
        return step11::old::isIgnorable(path.filename(), isFile, step11::old::PlatformSpecificData{xattrs}) ||
               step11::old::isInFilteredFolder(path);
      });
}

}  // namespace kiv
