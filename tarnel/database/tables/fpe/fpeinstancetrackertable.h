// The current extension instance (`fpeInstanceTracker`, at most one row).
#pragma once

#include <string>
#include <string_view>

namespace kiv {

namespace io::sqlite {
class db;
}

class FpeInstanceTrackerTable {
 public:
  explicit FpeInstanceTrackerTable(io::sqlite::db& connection) : db_(connection) {}

  // Replaces whatever instance was stored.
  void insert(std::string_view instanceId);
  // The stored id, or the empty text.
  void deserialize(std::string& instanceId);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
