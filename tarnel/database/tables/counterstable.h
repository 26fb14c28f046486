// Accessor of the `counters` table: the persistent next inode id and next file-level-event id.
#pragma once

#include <cstdint>
#include <string_view>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class CountersTable {
 public:
  static constexpr std::string_view nextInodeIdCounterName = "nextInodeId";
  static constexpr std::string_view nextFileLevelEventIdCounterName = "nextFileLevelEventId";

  explicit CountersTable(io::sqlite::db& connection)
      : db_(connection), setKeyValue_(db_, "UPDATE counters SET value=? WHERE key=?") {}

  // Throws InvalidCountersInDBException when the row is missing.
  InodeId getNextId(std::string_view key) const;
  // A stored 0 is returned as it is.
  InodeId getNextInodeId() const;
  // A stored 0 is refused with InvalidCountersInDBException: event ids start at 1.
  std::uint64_t getNextFileLevelEventId() const;

  // Updates the existing row; a missing row is neither created nor reported.
  void setKeyValue(std::uint64_t value, std::string_view key);
  void updateNextInodeId(InodeId inode);
  void updateNextFileLevelEventId(std::uint64_t value);

 private:
  io::sqlite::db& db_;
  CachedStatement setKeyValue_;
};

}  // namespace kiv
