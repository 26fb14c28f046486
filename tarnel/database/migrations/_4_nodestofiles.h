// Schema step 4: Rewrites the archive of every file row in the file form.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _4_NodesToFiles {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
