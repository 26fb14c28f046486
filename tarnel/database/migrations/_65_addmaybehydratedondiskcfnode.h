// Schema step 65: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _65_AddMaybeHydratedOnDiskCfNode {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _65_AddMaybeHydratedOnDiskCfNode::alter(io::sqlite::db& /*db*/,
                                                    const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
