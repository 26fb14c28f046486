// Visits of selected nodes for the schema steps: the files that satisfy a condition, or the
// folders that satisfy one together with everything below them. The matching ids are collected
// before the first call back, so a callback may write to the database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tarnel/database/migrations/migrationstep.h"

namespace kiv::migration_filters {

using NodeCallback = std::function<void(std::uint64_t inodeId)>;

// `condition` is SQL over the columns of `fsnodes`, pasted into the statement as it stands:
// only fixed texts of the calling step, never outside values. Empty selects every row.

// Calls back once for each file that satisfies the condition, in the order of the selection.
void filterFiles(io::sqlite::db& db, const std::string& condition, const NodeCallback& callback);

// Calls back once for each folder that satisfies the condition and once for every node below
// such a folder, every node after the nodes below it, each node at most once per call. A folder
// that lies below itself (a damaged parent chain) throws DatabaseCorruptException.
void filterFolders(io::sqlite::db& db, const std::string& condition, const NodeCallback& callback);

}  // namespace kiv::migration_filters
