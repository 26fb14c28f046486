/*
 * Walks chosen rows of fsnodes and hands their ids to a callback. Both filters let select() read
 * the matching ids into a vector first, so its statement is gone before the first callback runs,
 * and a visited set that lives for one call drops repeats.
 */
#include "tarnel/database/migrations/migrationfilters.h"

#include <unordered_set>
#include <vector>

#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/sqlite.h"

namespace kiv::migration_filters {

namespace {

std::vector<std::uint64_t> select(io::sqlite::db& db, std::string sql, const std::string& condition) {
  if (!condition.empty()) {
    // The parentheses keep an OR inside the isFile test: without them "a OR b" would read as
    // (isFile = 1 AND a) OR b.
    sql += " AND (" + condition + ")";
  }
  std::vector<std::uint64_t> ids;
  io::sqlite::stmt statement(db, sql);
  while (statement.step()) {
    ids.push_back(static_cast<std::uint64_t>(statement.read().int64(0)));
  }
  return ids;
}

}  // namespace

void filterFiles(io::sqlite::db& db, const std::string& condition, const NodeCallback& callback) {
  std::unordered_set<std::uint64_t> visited;
  for (const std::uint64_t id : select(db, "SELECT inodeId FROM fsnodes WHERE isFile = 1", condition)) {
    if (visited.count(id) == 0) {
      callback(id);
      visited.insert(id);
    }
  }
}

void filterFolders(io::sqlite::db& db, const std::string& condition, const NodeCallback& callback) {
  std::unordered_set<std::uint64_t> visited;
  for (const std::uint64_t folder : select(db, "SELECT inodeId FROM fsnodes WHERE isFile = 0", condition)) {
    // Read anew for each selected folder, so nodes that a callback adds below a later one are
    // still visited.
    const std::vector<std::uint64_t> subtree = datamigration::getNodeListWithDescendants(db, folder);
    for (auto id = subtree.rbegin(); id != subtree.rend(); ++id) {
      if (visited.count(*id) == 0) {
        callback(*id);
        visited.insert(*id);
      }
    }
  }
}

}  // namespace kiv::migration_filters
