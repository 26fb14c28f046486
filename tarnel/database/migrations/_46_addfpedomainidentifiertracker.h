// Schema step 46: Gives the database a random domain identifier.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _46_AddFpeDomainIdentifierTracker {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
