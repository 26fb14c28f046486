// Schema step 32: Reports files with temporary download and Terramodel names as deleted.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _32_FilterBrowserAndTrimblesTerramodeTempFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
