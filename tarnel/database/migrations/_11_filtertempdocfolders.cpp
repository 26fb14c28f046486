#include "tarnel/database/migrations/_11_filtertempdocfolders.h"

namespace kiv {

void _11_FilterTempDocFolders::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {
  // TODO: report the nodes of temporary .doc and .docx folders as deleted.
}

}  // namespace kiv
