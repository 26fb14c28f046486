// Schema step 2: Moves the next inode id from `filetree` into the new `counters` table.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _2_HighWaterMark {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
