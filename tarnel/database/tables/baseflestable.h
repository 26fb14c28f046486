// Stores the file-level events that wait for the sync application's confirmation (`fles`)
// and reads them back at start to send them again.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileLevelEvent;
class NodeMetadata;

// Both records of an event are always written, set or not; the event's top-down-delete
// fields and the records' fields without a column are not stored.
class BaseFlesTable : public NonCopyable {
 public:
  explicit BaseFlesTable(io::sqlite::db& connection);

  virtual io::sqlite::stmt getDeserializeSqlStatement();
  // One event from the current row of the load statement; the stored event id is kept.
  // Throws InvalidFleInDBException for a row that cannot become an event.
  virtual FileLevelEvent manufactureFleWrapper(io::sqlite::stmt::reader& row);

  void insert(const FileLevelEvent& event);
  void bind(io::sqlite::stmt& statement, const FileLevelEvent& event) const;
  // Removes the event and every older one.
  void remove(std::uint64_t eventId);
  // Fills the two records from columns 0 to 20 and returns the event id.
  std::int64_t deserializeRow(NodeMetadata& oldNode, NodeMetadata& newNode,
                              io::sqlite::stmt::reader& row) const;
  // Appends one event per row, in row order; events read before a refused row stay appended.
  // An event holding text that is not UTF-8 (a name, a path, the process name) is not appended:
  // the sync application could not read it, so it is deleted with a warning. Returns the ids of
  // the events deleted.
  std::vector<std::int64_t> deserialize(std::vector<FileLevelEvent>& events);

 protected:
  // Not deleted through this class: the database owns the concrete table.
  ~BaseFlesTable() = default;

 private:
  io::sqlite::db& db_;
  CachedStatement insert_;
};

}  // namespace kiv
