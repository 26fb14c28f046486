// The enumerators registered on each folder (`deletetombstonefoldertoenumerator`), kept for
// the delete tombstones of those enumerators.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

namespace io::sqlite {
class db;
}

using FolderToEnumeratorsMap = std::unordered_map<InodeId, std::unordered_set<std::string>>;

class DeleteTombstoneFolderToEnumeratorTable {
 public:
  explicit DeleteTombstoneFolderToEnumeratorTable(io::sqlite::db& connection) : db_(connection) {}

  // The same pair may be stored twice; the load collapses repeats.
  void insert(InodeId folder, std::string_view enumeratorId);
  // Every folder of the enumerator.
  void remove(std::string_view enumeratorId);
  void truncate();
  void deserialize(FolderToEnumeratorsMap& folders);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
