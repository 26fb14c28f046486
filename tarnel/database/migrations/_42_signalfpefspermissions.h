// Schema step 42: Announces every file to the extension as changed, so that it reads the permissions again.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _42_SignalFpeFSPermissions {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
