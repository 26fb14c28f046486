/*
 * Finds nodes by download and temporary name endings and stores delete events for them. The
 * migration filters pick the candidates with a LIKE condition and hand each inode id to a
 * callback, which passes it to the shared delete-event builder together with isNodeFiltered. That
 * check applies the rules frozen here, so a node they already exclude gets no event.
 */
#include "tarnel/database/migrations/_32_filterbrowserandtrimblesterramodetempfiles.h"

#include <vector>

#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationfilters.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step32::old {

using namespace datamigration;

namespace {
PatternList temporary() {
  PatternList list = lists::temporaryFirstFive();
  list.push_back(makeFileNamePattern(".*[.]nwd[~]$", true, false));
  list.push_back(makeFileNamePattern(".*[.]nfw[~]$", true, false));
  return list;
}
}  // namespace

const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), temporary());

namespace {
// FrozenNameRules is given one folder test, so both kinds of temporary folder are joined here.
bool isTemporaryFolder(const boost::filesystem::path& name) {
  return isTempOfficeFolder(name) || isTempMacFolder(name);
}

// Built from the constants above, so it must stay below them: initialisation follows the order of
// definition within a file.
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTemporaryFolder);
}  // namespace

bool isTempOfficeFolder(const boost::filesystem::path& name) {
  // Accepts macro-enabled documents too: Plan.xlsm.ab-12345678-abcdef matches, in either letter
  // case.
  static const boost::regex expression(".*[.](doc|docx|docm|xlsx|xlsm|pptx|pptm)?[.].{2}-.{8}-.{6}",
                                       boost::regex::perl | boost::regex::icase);
  return matchesWholeName(name, expression);
}

bool isTempMacFolder(const boost::filesystem::path& name) {
  // Case counts here, and a word character must follow "By ": (A Document Being Saved By Editor)
  // matches, (A Document Being Saved By ) does not.
  static const boost::regex expression("\\(A Document Being Saved By \\w.*\\)", boost::regex::perl);
  return matchesWholeName(name, expression);
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step32::old

void _32_FilterBrowserAndTrimblesTerramodeTempFiles::alter(io::sqlite::db& db,
                                                           const boost::filesystem::path& /*logsPath*/) {
  const migration_filters::NodeCallback callback = [&db](std::uint64_t inodeId) {
    createDeleteFleForNode(db, inodeId);
  };
  // SQLite's LIKE ignores ASCII case by default, so Film.PART is found; %.part does not cover
  // Film.partial, which needs its own pattern.
  migration_filters::filterFiles(
      db, "name LIKE '%.part' OR name LIKE '%.partial' OR name LIKE '%.crdownload' OR name LIKE '%.~pr'",
      callback);
  migration_filters::filterFolders(db, "name LIKE '%.download'", callback);
}

boost::filesystem::path _32_FilterBrowserAndTrimblesTerramodeTempFiles::getPath(io::sqlite::db& db,
                                                                                std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

bool _32_FilterBrowserAndTrimblesTerramodeTempFiles::isNodeFiltered(const boost::filesystem::path& path,
                                                                    bool isFile,
                                                                    io::sqlite::stmt& statement) {
  // The caller must have stepped the statement onto a row before this read.
  const datamigration::XattrMap xattrs = migrationutils::readXattrs(statement.read().text(5));
  return step32::old::isIgnorable(path.filename(), isFile, step32::old::PlatformSpecificData{xattrs}) ||
         step32::old::isInFilteredFolder(path);
}

void _32_FilterBrowserAndTrimblesTerramodeTempFiles::createDeleteFleForNode(io::sqlite::db& db,
                                                                            std::uint64_t inodeId) {
  datamigration::createDeleteFleForNode(db, inodeId, &isNodeFiltered);
}

}  // namespace kiv
