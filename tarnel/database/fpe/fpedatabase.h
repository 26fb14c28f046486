// The database object the engine builds: the connection and core tables of BaseDatabase plus
// the tables that only the File Provider build needs (tombstones, the working-set change log,
// per-item extension bookkeeping, reserved inodes, reimport times, thumbnail errors).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared_enums.h"
#include "tarnel/database/basedatabase.h"
#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/fpe/fpedeserializeddata.h"
#include "tarnel/database/tables/fpe/deletetombstoneenumeratortodeleteditemtable.h"
#include "tarnel/database/tables/fpe/deletetombstonefoldertoenumeratortable.h"
#include "tarnel/database/tables/fpe/fpedomainidentifiertrackertable.h"
#include "tarnel/database/tables/fpe/fpeinstancetrackertable.h"
#include "tarnel/database/tables/fpe/fpereservedinodetable.h"
#include "tarnel/database/tables/fpe/itemchangeflemappingtable.h"
#include "tarnel/database/tables/fpe/itemchangefpeinstanceidtable.h"
#include "tarnel/database/tables/fpe/itemchangefpeoperationtypetable.h"
#include "tarnel/database/tables/fpe/workingsetsyncanchortochangeditemtable.h"
#include "tarnel/database/tables/fpecounterstable.h"
#include "tarnel/database/tables/versiontable.h"

namespace kiv {

// As BaseDatabase: no lock of its own; callers hold the engine-wide mutex and writers have a
// TransactionsOnThread scope open. Only migrateToFileProvider takes both itself.
class FpeDatabase : public BaseDatabase {
 public:
  // A createItemTracker row: inode, parent inode, name.
  using CreateItemTrackerRow = std::tuple<InodeId, InodeId, std::string>;

  FpeDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
              const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
              const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal,
              CheckableMutex& engineMutex);
  ~FpeDatabase() override;

  void insertDeleteTombstoneFolderToEnumerator(InodeId folder, std::string_view enumeratorId);
  void removeDeleteTombstoneFolderToEnumerator(std::string_view enumeratorId);
  void truncateDeleteTombstoneFolderToEnumerator();
  void insertDeleteTombstoneEnumeratorToDeletedItem(std::string_view enumeratorId, InodeId item);
  void removeDeleteTombstoneEnumeratorToDeletedItem(std::string_view enumeratorId);
  void truncateDeleteTombstoneEnumeratorToDeletedItem();

  void insertWorkingSetSyncAnchorToChangedItem(std::uint64_t anchor, InodeId item);
  // Deletes in chunks that respect the connection's limit on bound parameters.
  void removeWorkingSetSyncAnchorToChangedItem(const std::vector<std::uint64_t>& anchors);
  void updateNextWorkingSetSyncAnchor(std::uint64_t anchor);
  std::uint64_t getNumNonUniqueWSChangesRowsAtLastDeserialization() const;
  std::uint64_t getNumUniqueWSChangesItemsAtLastDeserialization() const;

  void startTrackingFpeInstanceId(std::string_view instanceId);
  void insertOrReplaceInodeForFpeInstanceId(InodeId item, std::string_view instanceId);
  std::string fpeInstanceIdForInode(InodeId item);
  void truncateItemChangeFpeInstanceIdTable();

  void insertItemChangeFleMapping(const ItemChangeFleMappingEntry& entry);
  std::vector<ItemChangeFleMappingEntry> getItemChangeFleMappings(InodeId item);
  std::set<InodeId> markItemChangeFleProcessedInEngine(const std::vector<std::int64_t>& eventIds);
  void markItemChangeFleProcessedInTarnel(std::int64_t eventId);
  void removeItemChangeFleMappingsProcessedEntries(InodeId item);

  void updateItemChangeFpeOperationType(InodeId item, FpeOperationType operation);
  void updateItemChangeFpeOperationType(InodeId item, std::string_view systemId, FpeOperationType operation);
  std::optional<FpeOperationType> getItemChangeFpeOperationType(InodeId item);
  std::optional<std::string> getItemChangeSystemId(InodeId item);

  InodeIdResultIterator getCacheFileWithNoSizeConstraintOlderThan(std::chrono::sys_seconds time);

  // The inode reserved for a cloud item, reserving the next inode when there is none. A new
  // reservation and the advanced next-inode counter are stored together (in the caller's
  // transaction, or in one of their own when none is open), so a restart never hands the
  // reserved inode out again.
  InodeId resolveOrReserveInodeForKivId(std::string_view kivId, ItemType::type itemType);
  std::optional<InodeId> getReservedInodeForKivId(std::string_view kivId, ItemType::type itemType);
  std::optional<FpeReservedInodeEntry> getReservedInodeEntryForInode(InodeId item);
  void removeReservedInodeForInode(InodeId item);

  void insertCreateItemTrackerRow(std::string_view fpeId, InodeId inode, InodeId parentInode,
                                  std::string_view name);
  void deleteCreateItemTrackerRow(InodeId inode);
  void updateCreateItemTrackerRow(InodeId inode, std::string_view name, InodeId parentInode);
  std::optional<CreateItemTrackerRow> maybeGetCreateItemTrackerRow(std::string_view fpeId);

  // A plain insert: a second time stamp for the same event fails with the constraint error
  // unless deleteFpeReimportTime ran first.
  void updateFpeReimportTime(std::string_view event, std::uint64_t timestamp);
  std::optional<std::uint64_t> getFpeReimportTime(std::string_view event);
  void deleteFpeReimportTime(std::string_view event);

  // Rows are keyed by the status's name; EnumException for a value outside the enumeration.
  void updateFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status, std::string_view inodeIDs);
  std::optional<std::string> getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status);

  // The identity of the extension's backing store saved last; no value before the first save.
  std::optional<std::string> getLastBackingStoreIdentity() const;
  void saveBackingStoreIdentity(std::string_view identity);

  // Completes the move of an older database to the File Provider scheme: every file row
  // without a content-change flag takes it from its cache row. Locks the engine mutex and runs
  // in a transaction of its own; run once at start.
  void migrateToFileProvider();

  // The start-up load the engine runs: the base load (with its repairs), then the next
  // working-set sync anchor and the extension's bookkeeping tables. As the base load: once,
  // before any other thread uses the database; anything that throws destroys the partly
  // filled result.
  FpeDeserializedData deserializeAndGenerateFlesIfNecessary(
      const std::shared_ptr<CacheFileDependencies>& dependencies);

  // The accessors, for the start-up load.
  DeleteTombstoneFolderToEnumeratorTable& deleteTombstoneFolderToEnumeratorTable() {
    return tombstoneFolders_;
  }
  DeleteTombstoneEnumeratorToDeletedItemTable& deleteTombstoneEnumeratorToDeletedItemTable() {
    return tombstoneItems_;
  }
  WorkingSetSyncAnchorToChangedItemTable& workingSetSyncAnchorToChangedItemTable() {
    return workingSetChanges_;
  }
  FpeCountersTable& fpeCountersTable() { return fpeCounters_; }
  FpeInstanceTrackerTable& fpeInstanceTrackerTable() { return fpeInstance_; }
  FpeDomainIdentifierTrackerTable& fpeDomainIdentifierTrackerTable() { return domainIdentifier_; }

 private:
  DeleteTombstoneFolderToEnumeratorTable tombstoneFolders_;
  DeleteTombstoneEnumeratorToDeletedItemTable tombstoneItems_;
  WorkingSetSyncAnchorToChangedItemTable workingSetChanges_;
  FpeCountersTable fpeCounters_;
  FpeInstanceTrackerTable fpeInstance_;
  FpeReservedInodeTable reservedInodes_;
  ItemChangeFPEInstanceIdTable itemInstanceIds_;
  ItemChangeFleMappingTable itemFleMappings_;
  ItemChangeFPEOperationTypeTable itemOperationTypes_;
  FpeDomainIdentifierTrackerTable domainIdentifier_;
  VersionTable versionTable_;
  CachedStatement insertCreateItemTrackerRow_;
  CachedStatement getCreateItemTrackerRow_;
};

}  // namespace kiv
