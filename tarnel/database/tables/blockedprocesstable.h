// The names of the processes the engine has banned (`blockedprocesses`), reloaded at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

namespace io::sqlite {
class db;
}

class BlockedProcessTable {
 public:
  explicit BlockedProcessTable(io::sqlite::db& connection) : db_(connection) {}

  // A name already stored is left alone, without error.
  void insertBlockedProcess(std::string_view name);
  // In row order.
  std::vector<std::string> getBlockedProcesses() const;

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
