// The lazy row iterator that the look-ups of folders and cache files return: one inode id per
// row, read from the first column while the caller iterates.
#pragma once

#include <cstdint>

#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

struct InodeIdFromFirstColumn {
  InodeId operator()(io::sqlite::stmt::reader& row) const {
    return InodeId(static_cast<std::uint64_t>(row.int64(0)));
  }
};

// Must be consumed under the engine-wide mutex, like every other use of the connection.
using InodeIdResultIterator = io::sqlite::SqliteStatementResultIterator<InodeId, InodeIdFromFirstColumn>;

}  // namespace kiv
