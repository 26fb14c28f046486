// Schema step 3: Starts file-level events afresh at id 1.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _3_ClearFLEs {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
