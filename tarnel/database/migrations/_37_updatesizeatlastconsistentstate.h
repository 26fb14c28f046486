// Schema step 37: Fills the size at the last consistent state of package members and filtered files.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _37_UpdateSizeAtLastConsistentState {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
