// The File Provider operation that last changed each item, with the system id of a creation
// (`itemChangeFPEOperationType`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/tables/fpe/fpeoperationtype.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class ItemChangeFPEOperationTypeTable {
 public:
  explicit ItemChangeFPEOperationTypeTable(io::sqlite::db& connection)
      : db_(connection),
        update_(db_,
                "INSERT OR REPLACE INTO itemChangeFPEOperationType (inodeId, operationType) VALUES (?,?)"),
        updateWithSystemId_(
            db_,
            "INSERT OR REPLACE INTO itemChangeFPEOperationType (inodeId, operationType, systemId) "
            "VALUES (?,?, ?)") {}

  // Replacing the row also clears a stored system id.
  void update(InodeId item, FpeOperationType operation);
  void update(InodeId item, std::string_view systemId, FpeOperationType operation);
  // Empty without a row.
  std::optional<FpeOperationType> getFpeOperationType(InodeId item) const;
  // Empty without a row; the empty text for a row without a system id.
  std::optional<std::string> getSystemId(InodeId item) const;

 private:
  io::sqlite::db& db_;
  CachedStatement update_;
  CachedStatement updateWithSystemId_;
};

}  // namespace kiv
