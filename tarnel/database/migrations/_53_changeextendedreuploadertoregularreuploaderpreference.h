// Schema step 53: Folds the extended re-uploader preference into the regular one.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _53_ChangeExtendedReuploaderToRegularReuploaderPreference {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

}  // namespace kiv
