#include "tarnel/database/migrations/_21_filtertempxlsfolders.h"

#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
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
  datamigration::reportFoldersNamedLikeAsDeleted(
      db, {"%.xlsx.__-________-______", "%.pptx.__-________-______"}, step21::old::rules);
}

}  // namespace kiv
