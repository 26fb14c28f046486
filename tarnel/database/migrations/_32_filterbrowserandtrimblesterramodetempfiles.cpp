#include "tarnel/database/migrations/_32_filterbrowserandtrimblesterramodetempfiles.h"

namespace kiv {

void _32_FilterBrowserAndTrimblesTerramodeTempFiles::alter(io::sqlite::db& /*db*/,
                                                           const boost::filesystem::path& /*logsPath*/) {
  // TODO: report files with temporary download and Terramodel names as deleted.
}

}  // namespace kiv
