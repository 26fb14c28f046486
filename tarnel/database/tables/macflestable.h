// The event table the engine instantiates: events read back carry package root and sync
// anchor 0 on both records.
#pragma once

#include "tarnel/database/tables/baseflestable.h"

namespace kiv {

class MacFlesTable : public BaseFlesTable {
 public:
  using BaseFlesTable::BaseFlesTable;
  ~MacFlesTable() = default;

  io::sqlite::stmt getDeserializeSqlStatement() override;
  FileLevelEvent manufactureFleWrapper(io::sqlite::stmt::reader& row) override;
};

}  // namespace kiv
