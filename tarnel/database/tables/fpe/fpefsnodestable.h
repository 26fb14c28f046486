// Writes the File Provider attributes of a node (`fpefsnodes`); the node load reads them
// back through its join.
#pragma once

#include "tarnel/database/cachedstatement.h"

namespace kiv {

class MacFSNode;

class FpeFSNodesTable {
 public:
  explicit FpeFSNodesTable(io::sqlite::db& connection);

  void insert(const MacFSNode& node);
  void insertOrIgnore(const MacFSNode& node);
  void update(const MacFSNode& node);
  void remove(const MacFSNode& node);

 private:
  void write(io::sqlite::stmt& statement, const MacFSNode& node);

  io::sqlite::db& db_;
  CachedStatement insert_;
  CachedStatement update_;
};

}  // namespace kiv
