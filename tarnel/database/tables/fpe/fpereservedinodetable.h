// The inodes reserved for cloud items before their nodes exist (`fpeReservedInode`), one per
// cloud id and item type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared_enums.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

namespace io::sqlite {
class db;
}

struct FpeReservedInodeEntry {
  std::string kivId;
  ItemType::type itemType = ItemType::FILE;
  InodeId inodeId;

  bool operator==(const FpeReservedInodeEntry&) const = default;
};

class FpeReservedInodeTable {
 public:
  explicit FpeReservedInodeTable(io::sqlite::db& connection) : db_(connection) {}

  std::optional<InodeId> get(std::string_view kivId, ItemType::type itemType) const;
  std::optional<FpeReservedInodeEntry> get(InodeId inodeId) const;
  // A second reservation of the same pair or of the same inode fails with the constraint
  // error (io::sqlite::error).
  void insert(std::string_view kivId, ItemType::type itemType, InodeId inodeId);
  void remove(InodeId inodeId);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
