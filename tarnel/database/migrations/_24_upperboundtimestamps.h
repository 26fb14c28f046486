// Schema step 24: Caps node times at the largest 32-bit value and reports changed files.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _24_UpperBoundTimeStamps {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
