#include "tarnel/database/migrations/_22_filtertempxlsmfolders.h"

namespace kiv {

void _22_FilterTempXlsmFolders::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {
  // TODO: report the nodes of temporary .xlsm, .pptm and .docm folders as deleted.
}

}  // namespace kiv
