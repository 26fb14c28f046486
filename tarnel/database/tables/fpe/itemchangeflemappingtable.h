// Ties the file-level events caused by one extension operation to the item it ran on
// (`itemChangeFLEMapping`), so the engine can tell when both sides are done with them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/tables/fpe/fleoperationtype.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

struct ItemChangeFleMappingEntry {
  InodeId inodeId;                    // the item the operation ran on
  std::int64_t fleEventId = 0;        // the event
  bool fleProcessedInEngine = false;  // the sync application has processed the event
  InodeId fleInodeId;                 // the item the event is about
  FleOperationType operationType = FleOperationType::Create;
  std::optional<InodeId> oldParentInodeId;
  bool processingDone = false;  // the engine has finished with the event

  bool operator==(const ItemChangeFleMappingEntry&) const = default;
};

class ItemChangeFleMappingTable {
 public:
  explicit ItemChangeFleMappingTable(io::sqlite::db& connection);

  // A second entry for the same event fails on the key (io::sqlite::error).
  void insert(const ItemChangeFleMappingEntry& entry);
  std::vector<ItemChangeFleMappingEntry> getMappings(InodeId inodeId) const;
  // Marks each event processed by the sync application and returns the items they belong to;
  // unknown events are logged and skipped.
  std::set<InodeId> markFleProcessedInEngine(const std::vector<std::int64_t>& eventIds);
  void markFleProcessedInTarnel(std::int64_t eventId);
  // Removes the item's entries that both sides have finished with.
  void removeProcessedEntries(InodeId inodeId);

 private:
  io::sqlite::db& db_;
  CachedStatement insert_;
  mutable CachedStatement getMappings_;
  CachedStatement removeProcessedEntries_;
};

}  // namespace kiv
