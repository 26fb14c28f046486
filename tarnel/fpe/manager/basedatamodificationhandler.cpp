/*
 * Carries changes of file tree nodes into the database and, where the change is to be reported,
 * into events given to the sender. Each handler takes a change already made to the node, picks the
 * event from the old and current metadata, and writes the node's row with its cache file, if it
 * has one. Many changes also raise the modified times of the folders above. The public handlers
 * expect the engine mutex to be held, and the private helpers rely on their callers for that.
 */
#include "tarnel/fpe/manager/basedatamodificationhandler.h"

#include <cstdint>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

BaseDataModificationHandler::BaseDataModificationHandler(FpeDatabase& database, FpeCache& cache,
                                                         FileTreeManager& fileTreeManager,
                                                         FpeFleFactory& fleFactory, FpeFleSender& fleSender,
                                                         ExitSignal& /*exitSignal*/, CheckableMutex& mutex,
                                                         SystemClock& clock)
    : database_(database),
      cache_(cache),
      fileTreeManager_(fileTreeManager),
      fleFactory_(fleFactory),
      fleSender_(fleSender),
      mutex_(mutex),
      clock_(clock) {}

BaseDataModificationHandler::~BaseDataModificationHandler() = default;

// Opens one transaction scope over the database and adds the event sender to it, so rows and
// events are committed together. Work that must be part of the commit belongs in
// preFlushDBChanges; postFlushDBChanges runs only once commit has returned.
void BaseDataModificationHandler::flushDBChanges() {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  TransactionsOnThread scope(database_);
  TransactionsOnThread::add<FleSenderTx>(fleSender_);
  preFlushDBChanges();
  scope.commit();
  postFlushDBChanges();
}

void BaseDataModificationHandler::handleNodeAdded(const FSNodePtr& node, bool sendFle,
                                                  const boost::optional<std::string>& processName) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // Without `sendFle` the node is still inserted below; only the event is left out.
  if (sendFle) {
    if (node->getIsLegacyPackageSubItem()) {
      handlePackageSubitemChanged(node, false);
    } else {
      fleSender_.createEvent(*node, BaseFleFactory::getEmptyNodeMetadata(),
                             fleFactory_.getCurrentNodeMetadata(*node), processName);
    }
  }
  addNodeToDatabase(node);
}

void BaseDataModificationHandler::handleNodeUpdated(ModificationEvent&& event) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSNodePtr& node = event.node;
  // Old metadata is what asks for an event: without it, or for a node already deleted, the change
  // is silent and only the row is written.
  if (event.oldMetadata && !node->isDeleted()) {
    if (node->getIsLegacyPackageSubItem()) {
      handlePackageSubitemChanged(node, false);
    } else {
      fleSender_.editEvent(*node, *event.oldMetadata, fleFactory_.getCurrentNodeMetadata(*node),
                           event.processName);
    }
  }
  // `updateTimestamps` goes in as `force`. False does not hold the folder times back, because a
  // syncable node raises them anyway.
  updateNodeInDatabase(node, event.updateTimestamps);
}

void BaseDataModificationHandler::handleReadOnlyEditRecovery(
    const FSFilePtr& readOnlyFile, const FSFilePtr& conflictCopy, const boost::optional<FSFilePtr>& replaced,
    const boost::optional<NodeMetadata>& replacedMetadata) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  updateNodeInDatabase(readOnlyFile, false);
  // With nothing replaced, a null node is passed, and the callee then skips the removal and the
  // delete event; the empty metadata goes unused.
  handleReadOnlyEditRecoveryConflictCopy(
      replaced ? *replaced : FSNodePtr(),
      replacedMetadata ? *replacedMetadata : BaseFleFactory::getEmptyNodeMetadata(), conflictCopy);
}

void BaseDataModificationHandler::commitWrittenFileChangesToDatabase() {}

void BaseDataModificationHandler::updateModifiedAtTimestampsForFolderAndItsAncestors(
    const FSFolderPtr& folder, FSTimePoint time) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // Times are only raised, and the walk goes on past a folder that is already newer. With time 100
  // and folders at 80, 120 and 90 going up, the first and third become 100 and are written, while
  // the second keeps 120 and costs no write.
  for (FSFolderPtr current = folder; current; current = current->getParent()) {
    if (current->getModifiedAtTimestamp() < time) {
      current->setModifiedAtTimestamp(time);
      database_.update(*current, nullptr);
    }
  }
}

bool BaseDataModificationHandler::shouldUpdateFolderAndItsAncestorsTimestamps(const FSNodePtr& /*node*/) {
  return true;
}

void BaseDataModificationHandler::handleNodeDeleted(ModificationEvent&& event, const FSFolderPtr& parent,
                                                    bool deleteCacheFile, bool deleteBackgroundCacheFile,
                                                    bool updateParentTimestamp) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  commitWrittenFileChangesToDatabase();
  const FSNodePtr& node = event.node;
  // Worked out before the event and the removal of the row, and used at the end to decide whether
  // the parent's time changes.
  const bool syncable = isNodeSyncable(*node);
  if (event.oldMetadata) {
    if (node->getIsLegacyPackageSubItem()) {
      handlePackageSubitemChanged(node, true);
    } else {
      fleSender_.deleteEvent(*node, *event.oldMetadata, BaseFleFactory::getEmptyNodeMetadata(),
                             event.processName);
    }
  }
  // The row goes even when no event was sent. The two cache file records are removed only on the
  // caller's request, each by its own flag.
  database_.remove(*node);
  if (deleteCacheFile) {
    KIV_LOG_DEBUG << "Deleted cache file for " << fmt::log(*node);
    database_.removeCacheFile(node->getInodeId());
  }
  if (deleteBackgroundCacheFile) {
    KIV_LOG_DEBUG << "Deleted Background cache file for " << fmt::log(*node);
    database_.removeBackgroundCacheFile(node->getInodeId());
  }
  // Only the direct parent is stamped, with the clock's time in seconds and without comparing it
  // to the old value; folders further up are left as they are.
  if (updateParentTimestamp && parent && syncable) {
    parent->setModifiedAtTimestamp(FSTimePoint(std::chrono::seconds(clock_.now())));
    database_.update(*parent, nullptr);
  }
}

void BaseDataModificationHandler::handleNodeRenamedOrMoved(
    const ModificationEvent& moved, const boost::optional<ModificationEvent>& overwritten,
    bool removeBackgroundCacheFile) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSNodePtr& node = moved.node;
  // Fetched once and used for both writes of the moved node, so that the second write sees what
  // the move event changed in the same object.
  const std::shared_ptr<FpeCacheFile> cacheFile = cacheFileOf(*node);
  if (overwritten) {
    const FSNodePtr& target = overwritten->node;
    // The overwritten node gets a delete event only when the move itself is reported, and it is
    // sent before the move event. A package subitem that is overwritten gets none.
    if (moved.oldMetadata && !target->getIsLegacyPackageSubItem()) {
      // The local data manager always gives the overwritten node's old metadata with the moved
      // node's; a caller that does not has made a silent overwrite.
      if (overwritten->oldMetadata) {
        fleSender_.deleteEvent(*target, *overwritten->oldMetadata, BaseFleFactory::getEmptyNodeMetadata(),
                               overwritten->processName);
      }
    }
    // Stays empty when the target is a folder, since only files have cache files here.
    std::optional<InodeId> overwrittenCacheInode;
    if (target->isFile()) {
      overwrittenCacheInode = target->getInodeId();
    }
    // Both nodes go into this one call; no separate removal of the target's row follows.
    database_.updateForRenameOverwrite(*node, cacheFile, *target, overwrittenCacheInode,
                                       removeBackgroundCacheFile);
  } else {
    database_.update(*node, cacheFile);
  }
  if (moved.oldMetadata) {
    if (node->getIsLegacyPackageSubItem()) {
      handlePackageSubitemChanged(node, false);
    } else {
      fleSender_.moveEvent(*node, *moved.oldMetadata, fleFactory_.getCurrentNodeMetadata(*node),
                           moved.processName);
    }
    // The move event may have changed the cache file (size last seen, dirty mark).
    database_.update(*node, cacheFile);
  }
  // Uses the clock and not the node's own modified time, which may be far older than the move. The
  // walk starts at the parent the node has now; a former parent is not touched here.
  if (moved.updateTimestamps) {
    if (FSFolderPtr parent = node->getParent()) {
      updateModifiedAtTimestampsForFolderAndItsAncestors(parent,
                                                         FSTimePoint(std::chrono::seconds(clock_.now())));
    }
  }
}

void BaseDataModificationHandler::handleReadOnlyEditRecoveryConflictCopy(const FSNodePtr& replaced,
                                                                         const NodeMetadata& replacedMetadata,
                                                                         const FSNodePtr& conflictCopy) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The replaced file is cleared out and its delete event sent before the conflict copy is
  // created, so events for the two keep that order.
  if (replaced) {
    database_.remove(*replaced);
    database_.removeCacheFile(replaced->getInodeId());
    fleSender_.deleteEvent(*replaced, replacedMetadata, BaseFleFactory::getEmptyNodeMetadata(), boost::none);
  }
  fleSender_.createEvent(*conflictCopy, BaseFleFactory::getEmptyNodeMetadata(),
                         fleFactory_.getCurrentNodeMetadata(*conflictCopy), boost::none);
  // Inserted directly and not through addNodeToDatabase, so the folders above keep their modified
  // times.
  database_.insert(*conflictCopy, cacheFileOf(*conflictCopy));
}

void BaseDataModificationHandler::handleForbiddenMoveRecovery(const FSNodePtr& node,
                                                              const NodeMetadata& oldMetadata,
                                                              const NodeMetadata& newMetadata,
                                                              const boost::optional<FSNodePtr>& other,
                                                              const boost::optional<NodeMetadata>& otherOld,
                                                              const boost::optional<NodeMetadata>& otherNew) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The optional can be set and still hold a null node, so both are tested. The other node's move
  // is sent and stored before the main node's, and missing metadata for it is replaced by empty
  // metadata.
  if (other && *other) {
    sendFleAndUpdateDatabaseForMovedNodeDuringForbiddenMoveRecovery(
        *other, otherOld ? *otherOld : BaseFleFactory::getEmptyNodeMetadata(),
        otherNew ? *otherNew : BaseFleFactory::getEmptyNodeMetadata());
  }
  sendFleAndUpdateDatabaseForMovedNodeDuringForbiddenMoveRecovery(node, oldMetadata, newMetadata);
}

void BaseDataModificationHandler::sendFleAndUpdateDatabaseForMovedNodeDuringForbiddenMoveRecovery(
    const FSNodePtr& node, const NodeMetadata& oldMetadata, const NodeMetadata& newMetadata) {
  fleSender_.moveEvent(*node, oldMetadata, newMetadata, boost::none);
  // The cache file is looked up after the move event, so the row is written with the state the
  // event left behind.
  database_.update(*node, cacheFileOf(*node));
}

void BaseDataModificationHandler::handleFlesProcessed(unsigned long long eventId) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  database_.removeFles(eventId);
}

void BaseDataModificationHandler::addNodeToDatabase(const FSNodePtr& node) {
  database_.insert(*node, cacheFileOf(*node));
  // The folders above are raised to the node's own modified time, not to the current time. A node
  // that is not syncable gets its row but leaves them alone.
  if (isNodeSyncable(*node)) {
    if (FSFolderPtr parent = node->getParent()) {
      updateModifiedAtTimestampsForFolderAndItsAncestors(parent, node->getModifiedAtTimestamp());
    }
  }
}

void BaseDataModificationHandler::updateNodeInDatabase(const FSNodePtr& node, bool force) {
  database_.update(*node, cacheFileOf(*node));
  // `force` raises the folder times even for a node that is not syncable. Without it the node must
  // be syncable and the hook before it must agree.
  if (force || (shouldUpdateFolderAndItsAncestorsTimestamps(node) && isNodeSyncable(*node))) {
    if (FSFolderPtr parent = node->getParent()) {
      updateModifiedAtTimestampsForFolderAndItsAncestors(parent, node->getModifiedAtTimestamp());
    }
  }
}

// Like the update and remove methods below, this writes to the database alone: no event is sent
// and `cache_` is not consulted.
void BaseDataModificationHandler::insertBackgroundCacheFile(unsigned long long inode,
                                                            const std::string& cacheDataId) const {
  database_.insertBackgroundCacheFile(InodeId(static_cast<std::uint64_t>(inode)), cacheDataId);
}

void BaseDataModificationHandler::updateBackgroundCacheFile(unsigned long long inode,
                                                            const std::string& cacheDataId) const {
  database_.updateBackgroundCacheFile(InodeId(static_cast<std::uint64_t>(inode)), cacheDataId);
}

void BaseDataModificationHandler::removeBackgroundCacheFile(unsigned long long inode) const {
  database_.removeBackgroundCacheFile(InodeId(static_cast<std::uint64_t>(inode)));
}

std::shared_ptr<FpeCacheFile> BaseDataModificationHandler::cacheFileOf(const MacFSNode& node) const {
  // Null is a normal answer, given for folders and for files without a cache entry. The entry is
  // checked for first, so getCacheFilePtr is asked only about inodes the cache knows.
  if (!node.isFile() || !cache_.hasCacheFile(node.getInodeId())) {
    return nullptr;
  }
  return cache_.getCacheFilePtr(node.getInodeId());
}

}  // namespace kiv
