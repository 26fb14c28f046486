#include "tarnel/database/migrations/_21_filtertempxlsfolders.h"

#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step21::old {

using namespace datamigration;

// Before the escaped dots of the system names and the download and Terramodel temporary names;
// only the temporary folders of word-processing documents were known.
const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), lists::temporaryFirstFive());

namespace {
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTempDocFolder);
}  // namespace

bool isTempDocFolder(const boost::filesystem::path& name) {
  static const boost::regex expression(".*[.]docx?[.].{2}-.{8}-.{6}",
                                       boost::regex::perl | boost::regex::icase);
  return matchesWholeName(name, expression);
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step21::old

void _21_FilterTempXlsFolders::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  datamigration::visitSubtreesDeepestFirst(db, getTempDocFolderInodeIds(db), [&db](std::uint64_t inodeId) {
    createDeleteFleForNode(db, inodeId);
  });
}

std::set<std::uint64_t> _21_FilterTempXlsFolders::getTempDocFolderInodeIds(io::sqlite::db& db) {
  std::set<std::uint64_t> folders;
  io::sqlite::stmt select(db,
                          "SELECT inodeId FROM fsnodes WHERE isFile = 0 AND (name LIKE "
                          "'%.xlsx.__-________-______' OR name LIKE '%.pptx.__-________-______')");
  while (select.step()) {
    folders.insert(static_cast<std::uint64_t>(select.read().int64(0)));
  }
  return folders;
}

std::vector<std::uint64_t> _21_FilterTempXlsFolders::getNodeListWithDescendants(io::sqlite::db& db,
                                                                                std::uint64_t inodeId) {
  return datamigration::getNodeListWithDescendants(db, inodeId);
}

boost::filesystem::path _21_FilterTempXlsFolders::getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

void _21_FilterTempXlsFolders::createDeleteFleForNode(io::sqlite::db& db, std::uint64_t inodeId) {
  datamigration::createDeleteFleForNode(
      db, inodeId, [](const boost::filesystem::path& path, bool isFile, io::sqlite::stmt& statement) {
        const datamigration::XattrMap xattrs = migrationutils::readXattrs(statement.read().text(5));
        return step21::old::isIgnorable(path.filename(), isFile, step21::old::PlatformSpecificData{xattrs}) ||
               step21::old::isInFilteredFolder(path);
      });
}

}  // namespace kiv
