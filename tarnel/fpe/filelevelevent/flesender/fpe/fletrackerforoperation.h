// Ties every file-level event queued while one File Provider operation is applied to the item
// the operation ran on (`itemChangeFLEMapping`), and records the operation's type once.
#pragma once

#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "tarnel/database/tables/fpe/fpeoperationtype.h"
#include "tarnel/fpe/filelevelevent/fleoperationtype.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FileLevelEvent;
class FpeDatabase;
class FpeFleSender;

// Made on the stack around one operation, on the thread that applies it, with the engine-wide
// mutex held; listens until it is destroyed. The database and the sender must outlive it.
class FleTrackerForOperation {
 public:
  // A creation needs the system id: without it a warning is logged, and the tracker works all
  // the same.
  FleTrackerForOperation(InodeId item, const std::optional<FpeOperationType>& operationType,
                         FpeDatabase& database, FpeFleSender& sender);
  FleTrackerForOperation(InodeId item, const std::string& systemId,
                         const std::optional<FpeOperationType>& operationType, FpeDatabase& database,
                         FpeFleSender& sender);
  FleTrackerForOperation(const FleTrackerForOperation&) = delete;
  FleTrackerForOperation& operator=(const FleTrackerForOperation&) = delete;

  // Called through the sender's signal for every event queued while the tracker lives, those of
  // other items included. Database errors propagate to the sender's caller.
  void saveFleEntry(const FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                    FleOperationType type);

  // The item's recorded events that the sync application has not processed yet.
  std::size_t getCountOfFleWithEngineProcessingPending() const;

 private:
  InodeId item_;
  std::optional<std::string> systemId_;
  std::optional<FpeOperationType> operationType_;
  bool operationTypeWritten_ = false;
  FpeDatabase& database_;
  boost::signals2::scoped_connection connection_;
};

}  // namespace kiv
