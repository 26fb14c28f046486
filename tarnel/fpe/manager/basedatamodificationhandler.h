// Makes a change already applied to the in-memory tree durable and visible: writes the node's
// rows, announces it as a file-level event and keeps the parent folders' modification times
// current. Shared by the handlers of every front end; FpeDataModificationHandler is the one the
// engine builds.
#pragma once

#include <boost/optional.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "nodemetadata_types.h"
#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class ExitSignal;
class FileTreeManager;
class FpeCache;
class FpeCacheFile;
class FpeDatabase;
class FpeFleFactory;
class FpeFleSender;
class SystemClock;

// Every operation expects the engine-wide mutex held and a TransactionsOnThread scope open on
// the calling thread, with a FleSenderTx for the sender whenever events may result; only
// flushDBChanges opens a scope itself. Errors of the database and the cache propagate, so that
// the caller's unit of work rolls back.
class BaseDataModificationHandler : public FlushUnwrittenDBChanges, private NonCopyable {
 public:
  // One change to handle. A null `oldMetadata` makes the change silent (no event); the record
  // it points to must outlive the event.
  struct ModificationEvent {
    ModificationEvent(FSNodePtr node, const NodeMetadata* oldMetadata, bool updateTimestamps,
                      boost::optional<std::string> processName)
        : node(std::move(node)),
          oldMetadata(oldMetadata),
          updateTimestamps(updateTimestamps),
          processName(std::move(processName)) {}

    FSNodePtr node;
    const NodeMetadata* oldMetadata;
    // Update the parent folder's and its ancestors' modification times.
    bool updateTimestamps;
    boost::optional<std::string> processName;
  };

  static ModificationEvent SilentModificationEvent(FSNodePtr node, bool updateTimestamps) {
    return ModificationEvent(std::move(node), nullptr, updateTimestamps, boost::none);
  }
  static ModificationEvent FleSendingModificationEvent(FSNodePtr node, const NodeMetadata* oldMetadata,
                                                       boost::optional<std::string> processName,
                                                       bool updateTimestamps) {
    return ModificationEvent(std::move(node), oldMetadata, updateTimestamps, std::move(processName));
  }

  // The exit signal is not kept. Every reference must outlive the handler.
  BaseDataModificationHandler(FpeDatabase& database, FpeCache& cache, FileTreeManager& fileTreeManager,
                              FpeFleFactory& fleFactory, FpeFleSender& fleSender, ExitSignal& exitSignal,
                              CheckableMutex& mutex, SystemClock& clock);
  ~BaseDataModificationHandler() override;

  // Commits an empty unit of work of its own, which sends any events still queued.
  void flushDBChanges() override;
  // A creation event unless `sendFle` is false, then the rows.
  virtual void handleNodeAdded(const FSNodePtr& node, bool sendFle,
                               const boost::optional<std::string>& processName);
  // An edit event for a change with old metadata of a node not marked deleted, then the rows.
  virtual void handleNodeUpdated(ModificationEvent&& event);
  virtual void handleReadOnlyEditRecovery(const FSFilePtr& readOnlyFile, const FSFilePtr& conflictCopy,
                                          const boost::optional<FSFilePtr>& replaced,
                                          const boost::optional<NodeMetadata>& replacedMetadata);
  virtual void commitWrittenFileChangesToDatabase();
  virtual void handlePackageSubitemChanged(const FSNodePtr& node, bool deleted) = 0;
  // For the folder and every ancestor up to the root: a time earlier than `time` becomes `time`.
  // The walk never stops early.
  virtual void updateModifiedAtTimestampsForFolderAndItsAncestors(const FSFolderPtr& folder,
                                                                  FSTimePoint time);
  virtual bool shouldUpdateFolderAndItsAncestorsTimestamps(const FSNodePtr& node);

  // The delete event while the node is still attached, then its rows; the cache-file row and
  // the background row only when asked; the parent's time set to now for a syncable node.
  void handleNodeDeleted(ModificationEvent&& event, const FSFolderPtr& parent, bool deleteCacheFile,
                         bool deleteBackgroundCacheFile, bool updateParentTimestamp);
  // The overwritten node's delete event (before the move), the rows, then the move event (or a
  // became-ignored or became-not-ignored series).
  void handleNodeRenamedOrMoved(const ModificationEvent& moved,
                                const boost::optional<ModificationEvent>& overwritten,
                                bool removeBackgroundCacheFile);
  void handleReadOnlyEditRecoveryConflictCopy(const FSNodePtr& replaced, const NodeMetadata& replacedMetadata,
                                              const FSNodePtr& conflictCopy);
  // The sync application undid a move the server refused: a move event and the row for each
  // node, `other` first.
  void handleForbiddenMoveRecovery(const FSNodePtr& node, const NodeMetadata& oldMetadata,
                                   const NodeMetadata& newMetadata, const boost::optional<FSNodePtr>& other,
                                   const boost::optional<NodeMetadata>& otherOld,
                                   const boost::optional<NodeMetadata>& otherNew);
  void sendFleAndUpdateDatabaseForMovedNodeDuringForbiddenMoveRecovery(const FSNodePtr& node,
                                                                       const NodeMetadata& oldMetadata,
                                                                       const NodeMetadata& newMetadata);
  // Forgets every stored event up to and including `eventId`.
  void handleFlesProcessed(unsigned long long eventId);

  void addNodeToDatabase(const FSNodePtr& node);
  void updateNodeInDatabase(const FSNodePtr& node, bool force);
  void insertBackgroundCacheFile(unsigned long long inode, const std::string& cacheDataId) const;
  void updateBackgroundCacheFile(unsigned long long inode, const std::string& cacheDataId) const;
  void removeBackgroundCacheFile(unsigned long long inode) const;

 protected:
  virtual void preFlushDBChanges() = 0;
  virtual void postFlushDBChanges() = 0;

  // The file's cache-file record, or null for a folder or a file without one.
  std::shared_ptr<FpeCacheFile> cacheFileOf(const MacFSNode& node) const;

  FpeDatabase& database_;
  FpeCache& cache_;
  FileTreeManager& fileTreeManager_;
  FpeFleFactory& fleFactory_;
  FpeFleSender& fleSender_;
  CheckableMutex& mutex_;
  SystemClock& clock_;
};

}  // namespace kiv
