#include "tarnel/database/migrations/_22_filtertempxlsmfolders.h"

#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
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
  datamigration::reportFoldersNamedLikeAsDeleted(
      db, {"%.xlsm.__-________-______", "%.pptm.__-________-______", "%.docm.__-________-______"},
      step22::old::rules);
}

}  // namespace kiv
