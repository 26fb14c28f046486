// Accessor of the `fpecounters` table: the persistent next working-set sync anchor.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv {

namespace io::sqlite {
class db;
}

class FpeCountersTable {
 public:
  static constexpr std::string_view nextWorkingSetSyncAnchorCounterName = "nextWorkingSetSyncAnchor";

  explicit FpeCountersTable(io::sqlite::db& connection) : db_(connection) {}

  // Throws InvalidCountersInDBException when the row is missing or holds 0.
  std::uint64_t getNextWorkingSetSyncAnchor() const;
  // Updates the existing row; a missing row is neither created nor reported.
  void updateNextWorkingSetSyncAnchor(std::uint64_t anchor);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
