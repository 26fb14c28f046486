// The working-set change log (`workingsetsyncanchortochangeditem`): which item changed at
// each sync anchor. Also keeps the two counts of its last load.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

namespace io::sqlite {
class db;
}
class CachedStatement;

using SyncAnchorToChangedItemMap = std::map<std::uint64_t, InodeId>;

class WorkingSetSyncAnchorToChangedItemTable {
 public:
  explicit WorkingSetSyncAnchorToChangedItemTable(io::sqlite::db& connection);
  ~WorkingSetSyncAnchorToChangedItemTable();

  void insert(std::uint64_t anchor, InodeId item);
  // One statement with one parameter per anchor: callers keep the vector within the
  // connection's parameter limit, and a longer one goes to removeMany. An empty vector deletes
  // nothing. The statement of the latest size is kept prepared.
  void remove(const std::vector<std::uint64_t>& anchors);
  // The same for any number of anchors, in one pass over the table: the anchors go into a
  // temporary table first, which the delete looks each row up in.
  void removeMany(const std::vector<std::uint64_t>& anchors);
  // For an anchor stored twice the first row wins.
  void deserialize(SyncAnchorToChangedItemMap& changes);

  std::uint64_t getNumNonUniqueWSChangesRowsAtLastDeserialization() const { return rowsAtLastLoad_; }
  std::uint64_t getNumUniqueWSChangesItemsAtLastDeserialization() const { return uniqueItemsAtLastLoad_; }

 private:
  io::sqlite::db& db_;
  std::string removeSql_;  // the text of removeStatement_, which keeps a view of it
  std::size_t removeCount_ = 0;
  std::unique_ptr<CachedStatement> removeStatement_;
  std::uint64_t rowsAtLastLoad_ = 0;
  std::uint64_t uniqueItemsAtLastLoad_ = 0;
};

}  // namespace kiv
