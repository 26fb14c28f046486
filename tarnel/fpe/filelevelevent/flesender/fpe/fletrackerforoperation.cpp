/*
 * Subscribes to the sender's signal and writes one mapping row per announced event, under the item
 * the operation ran on. The write happens on the announcing thread while the event's unit of work
 * is still open, so a row and its event commit or roll back together. Counting reads the rows back
 * from the database, so it also sees those of earlier trackers.
 */
#include "tarnel/fpe/filelevelevent/flesender/fpe/fletrackerforoperation.h"

#include <utility>

#include "nodemetadata_types.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"

namespace kiv {

FleTrackerForOperation::FleTrackerForOperation(InodeId item,
                                               const std::optional<FpeOperationType>& operationType,
                                               FpeDatabase& database, FpeFleSender& sender)
    : item_(item), operationType_(operationType), database_(database) {
  if (operationType_ == FpeOperationType::Create) {
    KIV_LOG_WARNING << "System ID required for operation type Create";
  }
  // Subscribing comes last, when the members saveFleEntry uses are set; the callback holds `this`,
  // so the tracker must stay where it is.
  connection_ = sender.listen([this](const FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                                     FleOperationType type) { saveFleEntry(event, inodeId, type); });
}

FleTrackerForOperation::FleTrackerForOperation(InodeId item, const std::string& systemId,
                                               const std::optional<FpeOperationType>& operationType,
                                               FpeDatabase& database, FpeFleSender& sender)
    : item_(item), systemId_(systemId), operationType_(operationType), database_(database) {
  connection_ = sender.listen([this](const FileLevelEvent& event, const boost::optional<InodeId>& inodeId,
                                     FleOperationType type) { saveFleEntry(event, inodeId, type); });
}

void FleTrackerForOperation::saveFleEntry(const FileLevelEvent& event,
                                          const boost::optional<InodeId>& inodeId, FleOperationType type) {
  KIV_ASSERT_MUTEX_HELD(database_.engineMutex());
  ItemChangeFleMappingEntry entry;
  entry.inodeId = item_;
  entry.fleEventId = event.eventId;
  entry.fleProcessedInEngine = false;
  // A deletion or a becoming-ignored event has an empty new side, so its inode comes from the old
  // one: old 12 and new 0 gives 12.
  const bool aboutNewSide = type == FleOperationType::Create || type == FleOperationType::BecameNotIgnored;
  entry.fleInodeId = InodeId(aboutNewSide ? event.newNode.inodeId : event.oldNode.inodeId);
  entry.operationType = type;
  if (inodeId) {
    entry.oldParentInodeId = *inodeId;
  }
  entry.processingDone = false;
  database_.insertItemChangeFleMapping(entry);
  // The row just inserted survives this clean-up, since both its flags are still false.
  database_.removeItemChangeFleMappingsProcessedEntries(item_);
  if (!operationTypeWritten_ && operationType_) {
    if (systemId_) {
      database_.updateItemChangeFpeOperationType(item_, *systemId_, *operationType_);
    } else {
      database_.updateItemChangeFpeOperationType(item_, *operationType_);
    }
    operationTypeWritten_ = true;
  }
}

std::size_t FleTrackerForOperation::getCountOfFleWithEngineProcessingPending() const {
  std::size_t pending = 0;
  for (const ItemChangeFleMappingEntry& entry : database_.getItemChangeFleMappings(item_)) {
    // Rows the engine has not processed count 1: of two rows with one processed, the result is 1.
    pending += entry.fleProcessedInEngine ? 0 : 1;
  }
  return pending;
}

}  // namespace kiv
