#include "tarnel/database/migrations/_21_filtertempxlsfolders.h"

namespace kiv {

void _21_FilterTempXlsFolders::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {
  // TODO: report the nodes of temporary .xlsx and .pptx folders as deleted.
}

}  // namespace kiv
