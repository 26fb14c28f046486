// Schema step 57: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _57_AddFleTrackingAfterRemoveTrigger {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _57_AddFleTrackingAfterRemoveTrigger::alter(io::sqlite::db& /*db*/,
                                                        const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
