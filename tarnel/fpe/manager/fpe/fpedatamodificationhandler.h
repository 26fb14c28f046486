// The data modification handler the engine builds: the common handling adapted to the File
// Provider extension (item versions and sync anchors, a metric for legacy package items), and
// the working-set and delete-tombstone bookkeeping that the extension's change enumerations read.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/fpe/manager/basedatamodificationhandler.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel_enums.h"

namespace kiv {

class DeleteTombstoneManager;
class IpcSender;
class WorkingSetChangeTracker;

// The lock handed to the bookkeeping does not hold the engine-wide mutex.
KIV_DECLARE_EXCEPTION(LockNotAcquiredException, BaseException);
// A required argument is missing.
KIV_DECLARE_EXCEPTION(UnexpectedNullArgumentException, BaseException);
// Arguments that contradict each other.
KIV_DECLARE_EXCEPTION(InvalidArgumentException, BaseException);

// As its base: the engine-wide mutex held and a transaction scope open for every operation,
// except flushDBChanges, clearCacheFileData and updateWorkingSetAndParentSyncAnchor, which open
// their own scope (nested in the caller's when there is one).
class FpeDataModificationHandler : public BaseDataModificationHandler {
 public:
  FpeDataModificationHandler(FpeDatabase& database, FpeCache& cache, FileTreeManager& fileTreeManager,
                             FpeFleFactory& fleFactory, FpeFleSender& fleSender, IpcSender& ipcSender,
                             ExitSignal& exitSignal, CheckableMutex& mutex, SystemClock& clock,
                             const std::string& lastKnownFpeInstanceId);
  ~FpeDataModificationHandler() override;

  void handleNodeAdded(const FSNodePtr& node, bool sendFle,
                       const boost::optional<std::string>& processName) override;
  void handleNodeUpdated(ModificationEvent&& event) override;
  void handleReadOnlyEditRecovery(const FSFilePtr& readOnlyFile, const FSFilePtr& conflictCopy,
                                  const boost::optional<FSFilePtr>& replaced,
                                  const boost::optional<NodeMetadata>& replacedMetadata) override;
  void handlePackageSubitemChanged(const FSNodePtr& node, bool deleted) override;
  // Through a FileTreeManagerSetFSFpeNodeMetadataTx each, and each changed folder's metadata
  // version bumped.
  void updateModifiedAtTimestampsForFolderAndItsAncestors(const FSFolderPtr& folder,
                                                          FSTimePoint time) override;

  // True (and a warning and a metric) for a legacy package sub-item, which then sends no event.
  bool checkNodeForLegacyPackageSubItem(const FSNodePtr& node);
  // Drops a clean file's cached data in a unit of work of its own; nothing for a folder, a file
  // with dirty data or one being downloaded.
  void clearCacheFileData(const FSNodePtr& node);
  // Through an IncrementFSNodeAttributeTx (mask bits: 1 sync anchor, 2 content version, 4
  // metadata version), then the node's row.
  void incrementFSNodeAttribute(MacFSNode& node, unsigned int mask);
  void incrementFSNodeAttributeByStep(MacFSNode& node, unsigned int mask, unsigned long long step);
  void updateItemVersion(MacFSNode& node);
  void updateCacheFile(const FpeCacheFile& cacheFile);
  // A recorded RenameOrMove becomes EditWithRenameOrMove, with the content version bumped.
  void updateFpeOperationTypeForReadonlyEditRecovery(const FSFilePtr& file);

  // Working-set and tombstone bookkeeping of one operation on `item`. `folder` is the folder a
  // removed item left, or the former parent of a moved one. Throws LockNotAcquiredException,
  // changing nothing, when `lock` does not hold the engine-wide mutex.
  void performBookkeepingForWorkingSet(InodeId item, OperationType::type operation, CheckableMutexLock& lock,
                                       const FSFolderPtr& folder, DeleteTombstoneManager& tombstones,
                                       WorkingSetChangeTracker& tracker, bool skipItemVersions,
                                       bool addAncestorChanges, bool metadataOnly);
  // The item's parent gets a new sync anchor and the item (with its ancestors) a working-set
  // change. The root has no parent: it is logged and nothing changes.
  void notify(InodeId item, WorkingSetChangeTracker& tracker);
  // Records the change in the tracker and writes its rows and the next anchor.
  void updateWorkingSetChangeTracker(InodeId item, WorkingSetChangeTracker& tracker,
                                     const FSFolderPtr& folder, bool includeAncestors);
  // Exactly one of `vpath` and `itemInodeId`; returns the parent that was updated, none for the
  // root.
  std::optional<InodeId> updateWorkingSetAndParentSyncAnchor(
      WorkingSetChangeTracker& tracker, const boost::optional<boost::filesystem::path>& vpath,
      const boost::optional<InodeId>& itemInodeId);
  bool setProtectedKnownFolderParent(std::optional<InodeId> newParent, WorkingSetChangeTracker& tracker);
  void updateDeleteTombstoneManager(InodeId folder, InodeId item, DeleteTombstoneManager& tombstones);
  void insertDeleteTombstoneDeletedItemForFolder(InodeId folder, InodeId item,
                                                 DeleteTombstoneManager& tombstones);

  void registerEnumerator(InodeId folder, const std::string& enumeratorId);
  void unregisterEnumerator(const std::string& enumeratorId);
  void truncateDeleteTombstoneTables();
  void removeDeleteTombstoneEnumeratorToDeletedItem(const std::string& enumeratorId);
  void removeWorkingSetSyncAnchorToChangedItem(const std::vector<unsigned long long>& anchors);

  void startTrackingFpeInstanceId(const std::string& instanceId);
  std::string getLastKnownFpeInstanceId();
  void insertOrReplaceInodeForFpeInstanceId(const InodeId& inode);
  void truncateItemChangeFpeInstanceIdTable();

 protected:
  void preFlushDBChanges() override {}
  void postFlushDBChanges() override {}

 private:
  // Refreshes a protected known-folder parent: true when it was found in the tree.
  bool refreshProtectedKnownFolderParent(const std::optional<InodeId>& folder,
                                         WorkingSetChangeTracker& tracker);

  IpcSender& ipcSender_;
  std::string lastKnownFpeInstanceId_;
};

}  // namespace kiv
