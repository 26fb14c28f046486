// Writes the File Provider attributes of a node (`fpefsnodes`); the node load reads them
// back through its join.
#pragma once

namespace kiv {

class MacFSNode;

namespace io::sqlite {
class db;
class stmt;
}  // namespace io::sqlite

class FpeFSNodesTable {
 public:
  explicit FpeFSNodesTable(io::sqlite::db& connection) : db_(connection) {}

  void insert(const MacFSNode& node);
  void insertOrIgnore(const MacFSNode& node);
  void update(const MacFSNode& node);
  void remove(const MacFSNode& node);

 private:
  void write(const char* sql, const MacFSNode& node);

  io::sqlite::db& db_;
};

}  // namespace kiv
