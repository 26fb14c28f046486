// Schema step 13: Moves immutability from the immutable flag to the cleared mutable permission bit.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _13_UsePermissionsForImmutability {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
