// Schema step 63: Nothing to change in this engine's database.
#pragma once

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv {

class _63_AddIsSymlinkCfNode {
 public:
  static void alter(io::sqlite::db& db, const boost::filesystem::path& logsPath);
};

inline void _63_AddIsSymlinkCfNode::alter(io::sqlite::db& /*db*/,
                                          const boost::filesystem::path& /*logsPath*/) {}

}  // namespace kiv
