#include "tarnel/database/migrations/_11_filtertempdocfolders.h"

#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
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
  datamigration::reportFoldersNamedLikeAsDeleted(
      db, {"%.doc.__-________-______", "%.docx.__-________-______"}, step11::old::rules);
}

}  // namespace kiv
