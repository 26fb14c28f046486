// The delete tombstones themselves: items deleted since each enumerator last looked
// (`deletetombstoneenumeratortodeleteditem`).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

namespace io::sqlite {
// A forward declaration is enough because the class holds only a reference; code that calls into
// the connection includes sqlite.h.
class db;
}

using EnumeratorToDeletedItemsMap = std::unordered_map<std::string, std::unordered_set<InodeId>>;

class DeleteTombstoneEnumeratorToDeletedItemTable {
 public:
  explicit DeleteTombstoneEnumeratorToDeletedItemTable(io::sqlite::db& connection) : db_(connection) {}

  void insert(std::string_view enumeratorId, InodeId deletedItem);
  void remove(std::string_view enumeratorId);
  void truncate();
  void deserialize(EnumeratorToDeletedItemsMap& deletedItems);

 private:
  // Not owned: the connection must outlive this object, since each method builds its statement on
  // it or runs SQL through it.
  io::sqlite::db& db_;
};

}  // namespace kiv
