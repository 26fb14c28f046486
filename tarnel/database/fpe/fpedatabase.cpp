/*
 * Stores the File Provider bookkeeping on the connection that BaseDatabase holds. Most methods
 * hand one call to the object for their table, while createItemTracker, the reimport times and the
 * thumbnail errors are served by SQL written here. At start, migrateToFileProvider fills gaps in
 * older rows, and deserializeAndGenerateFlesIfNecessary reads the stored state into memory. Apart
 * from those two and resolveOrReserveInodeForKivId, no method here begins a transaction itself, so
 * calls that must stand or fall together need one from the caller.
 */
#include "tarnel/database/fpe/fpedatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// The base is constructed before the members, so connection() can already be handed to the tables.
// The two cached statements only keep their SQL here and prepare at their first use. The index
// creation in the body needs itemChangeFLEMapping to exist by then; on later starts IF NOT EXISTS
// makes it a no-op.
FpeDatabase::FpeDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                         const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
                         const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal,
                         CheckableMutex& engineMutex)
    : BaseDatabase(std::move(counterMaintainer), databasePath, logsPath, clock, freshInstallAllowed,
                   exitSignal, engineMutex),
      tombstoneFolders_(connection()),
      tombstoneItems_(connection()),
      workingSetChanges_(connection()),
      fpeCounters_(connection()),
      fpeInstance_(connection()),
      reservedInodes_(connection()),
      itemInstanceIds_(connection()),
      itemFleMappings_(connection()),
      itemOperationTypes_(connection()),
      domainIdentifier_(connection()),
      versionTable_(connection()),
      insertCreateItemTrackerRow_(
          connection(),
          "REPLACE INTO createItemTracker (fpeId, inode, parentInodeId, name) VALUES (?, ?, ?, ?)"),
      getCreateItemTrackerRow_(connection(),
                               "SELECT inode, parentInodeId, name FROM createItemTracker WHERE fpeId = ?") {
  // Every creation and change of an item reads and prunes the item's event mappings, which
  // stay until the sync application confirms the events: without an index on the item each of
  // those would scan all pending mappings, so a large batch would slow down as it goes.
  connection().exec(
      "CREATE INDEX IF NOT EXISTS itemChangeFLEMappingInodeIdIndex ON itemChangeFLEMapping (inodeId)");
}

FpeDatabase::~FpeDatabase() = default;

void FpeDatabase::insertDeleteTombstoneFolderToEnumerator(InodeId folder, std::string_view enumeratorId) {
  tombstoneFolders_.insert(folder, enumeratorId);
}

void FpeDatabase::removeDeleteTombstoneFolderToEnumerator(std::string_view enumeratorId) {
  tombstoneFolders_.remove(enumeratorId);
}

void FpeDatabase::truncateDeleteTombstoneFolderToEnumerator() {
  tombstoneFolders_.truncate();
}

void FpeDatabase::insertDeleteTombstoneEnumeratorToDeletedItem(std::string_view enumeratorId, InodeId item) {
  tombstoneItems_.insert(enumeratorId, item);
}

void FpeDatabase::removeDeleteTombstoneEnumeratorToDeletedItem(std::string_view enumeratorId) {
  tombstoneItems_.remove(enumeratorId);
}

void FpeDatabase::truncateDeleteTombstoneEnumeratorToDeletedItem() {
  tombstoneItems_.truncate();
}

void FpeDatabase::insertWorkingSetSyncAnchorToChangedItem(std::uint64_t anchor, InodeId item) {
  workingSetChanges_.insert(anchor, item);
}

void FpeDatabase::removeWorkingSetSyncAnchorToChangedItem(const std::vector<std::uint64_t>& anchors) {
  if (anchors.empty()) {
    return;
  }
  // The lower bound of 1 matters because of the cast: a negative limit would become a huge size_t,
  // and every list would pass as short enough. With a limit of 1000, for example, 1000 anchors go
  // to remove and 1001 go to removeMany.
  const auto limit =
      static_cast<std::size_t>(std::max(1, getSQLiteRuntimeLimit(SQLITE_LIMIT_VARIABLE_NUMBER)));
  if (anchors.size() > limit) {
    // The table has no index on its anchors: each chunk of a long log would read the whole table.
    workingSetChanges_.removeMany(anchors);
    return;
  }
  workingSetChanges_.remove(anchors);
}

// Changes only the stored counter. The copy in the counter maintainer, which the start-up load
// fills from this one, is not touched, so the caller has to keep the two in step.
void FpeDatabase::updateNextWorkingSetSyncAnchor(std::uint64_t anchor) {
  fpeCounters_.updateNextWorkingSetSyncAnchor(anchor);
}

std::uint64_t FpeDatabase::getNumNonUniqueWSChangesRowsAtLastDeserialization() const {
  return workingSetChanges_.getNumNonUniqueWSChangesRowsAtLastDeserialization();
}

std::uint64_t FpeDatabase::getNumUniqueWSChangesItemsAtLastDeserialization() const {
  return workingSetChanges_.getNumUniqueWSChangesItemsAtLastDeserialization();
}

void FpeDatabase::startTrackingFpeInstanceId(std::string_view instanceId) {
  fpeInstance_.insert(instanceId);
}

void FpeDatabase::insertOrReplaceInodeForFpeInstanceId(InodeId item, std::string_view instanceId) {
  itemInstanceIds_.insertOrReplace(item, instanceId);
}

std::string FpeDatabase::fpeInstanceIdForInode(InodeId item) {
  return itemInstanceIds_.fpeInstanceIdForInode(item);
}

void FpeDatabase::truncateItemChangeFpeInstanceIdTable() {
  itemInstanceIds_.truncate();
}

void FpeDatabase::insertItemChangeFleMapping(const ItemChangeFleMappingEntry& entry) {
  itemFleMappings_.insert(entry);
}

std::vector<ItemChangeFleMappingEntry> FpeDatabase::getItemChangeFleMappings(InodeId item) {
  return itemFleMappings_.getMappings(item);
}

std::set<InodeId> FpeDatabase::markItemChangeFleProcessedInEngine(const std::vector<std::int64_t>& eventIds) {
  return itemFleMappings_.markFleProcessedInEngine(eventIds);
}

void FpeDatabase::markItemChangeFleProcessedInTarnel(std::int64_t eventId) {
  itemFleMappings_.markFleProcessedInTarnel(eventId);
}

void FpeDatabase::removeItemChangeFleMappingsProcessedEntries(InodeId item) {
  itemFleMappings_.removeProcessedEntries(item);
}

void FpeDatabase::updateItemChangeFpeOperationType(InodeId item, FpeOperationType operation) {
  itemOperationTypes_.update(item, operation);
}

void FpeDatabase::updateItemChangeFpeOperationType(InodeId item, std::string_view systemId,
                                                   FpeOperationType operation) {
  itemOperationTypes_.update(item, systemId, operation);
}

std::optional<FpeOperationType> FpeDatabase::getItemChangeFpeOperationType(InodeId item) {
  return itemOperationTypes_.getFpeOperationType(item);
}

std::optional<std::string> FpeDatabase::getItemChangeSystemId(InodeId item) {
  return itemOperationTypes_.getSystemId(item);
}

InodeIdResultIterator FpeDatabase::getCacheFileWithNoSizeConstraintOlderThan(std::chrono::sys_seconds time) {
  return cacheFilesTable().getCacheFileWithNoSizeConstraintOlderThan(time);
}

// An existing reservation is returned as it is, so repeated calls for the same id and type give
// the same inode and leave the counter alone. Only a miss takes a new number.
InodeId FpeDatabase::resolveOrReserveInodeForKivId(std::string_view kivId, ItemType::type itemType) {
  if (const auto reserved = reservedInodes_.get(kivId, itemType)) {
    KIV_LOG_DEBUG << "fpeReservedInode existing reservation: kivId=" << kivId
                  << " itemType=" << static_cast<std::int32_t>(itemType) << " inodeId=" << *reserved;
    return *reserved;
  }
  MacCounterMaintainer& counters = *counterMaintainer();
  const InodeId inodeId = counters.takeNextInodeId();
  // The reservation and the advanced counter commit together: in the caller's transaction
  // when one is open, otherwise in one of their own.
  std::optional<io::sqlite::transaction> ownTransaction;
  // SQLite reports a nonzero autocommit state when no transaction is open. The test is needed
  // because SQLite cannot nest BEGIN: starting one inside the caller's transaction would fail.
  if (sqlite3_get_autocommit(connection().handle()) != 0) {
    ownTransaction.emplace(connection());
  }
  reservedInodes_.insert(kivId, itemType, inodeId);
  // Stores the counter as it stands after the take, not the inode just reserved.
  countersTable().updateNextInodeId(InodeId(counters.nextInodeId));
  // Reached only when both writes succeeded. Inside the caller's transaction nothing is committed
  // here, so the reservation lasts only if the caller commits.
  if (ownTransaction) {
    ownTransaction->commit();
  }
  return inodeId;
}

// A pure lookup: unlike resolveOrReserveInodeForKivId, it reserves nothing on a miss.
std::optional<InodeId> FpeDatabase::getReservedInodeForKivId(std::string_view kivId,
                                                             ItemType::type itemType) {
  return reservedInodes_.get(kivId, itemType);
}

std::optional<FpeReservedInodeEntry> FpeDatabase::getReservedInodeEntryForInode(InodeId item) {
  return reservedInodes_.get(item);
}

// Drops the reservation without giving the number back to the counter, so a later resolve for the
// same cloud item takes a new inode.
void FpeDatabase::removeReservedInodeForInode(InodeId item) {
  reservedInodes_.remove(item);
}

void FpeDatabase::insertCreateItemTrackerRow(std::string_view fpeId, InodeId inode, InodeId parentInode,
                                             std::string_view name) {
  // The text is bound by reference, so the caller's strings must live until the use ends. That
  // happens on return, when the statement is reset. REPLACE overwrites a row with the same unique
  // key instead of failing.
  auto statement = insertCreateItemTrackerRow_.use();
  statement->bind()
      .text_ref(1, fpeId)
      .int64(2, inode.toIpc())
      .int64(3, parentInode.toIpc())
      .text_ref(4, name);
  statement->step();
}

// Finds rows by inode, whereas maybeGetCreateItemTrackerRow finds them by fpeId. An inode without
// a row is not an error.
void FpeDatabase::deleteCreateItemTrackerRow(InodeId inode) {
  io::sqlite::stmt statement(connection(), "DELETE FROM createItemTracker WHERE inode = ?");
  statement.bind().int64(1, inode.toIpc());
  statement.step();
}

void FpeDatabase::updateCreateItemTrackerRow(InodeId inode, std::string_view name, InodeId parentInode) {
  io::sqlite::stmt statement(connection(),
                             "UPDATE createItemTracker SET name=?, parentInodeId=? WHERE inode=?");
  // The binding follows the placeholders, not the parameter list: name, parent, and last the inode
  // that selects the row. If no row matches, nothing is written and nothing is reported.
  statement.bind().text_ref(1, name).int64(2, parentInode.toIpc()).int64(3, inode.toIpc());
  statement.step();
}

std::optional<FpeDatabase::CreateItemTrackerRow> FpeDatabase::maybeGetCreateItemTrackerRow(
    std::string_view fpeId) {
  auto statement = getCreateItemTrackerRow_.use();
  statement->bind().text_ref(1, fpeId);
  if (!statement->step()) {
    return std::nullopt;
  }
  auto row = statement->read();
  // The tuple owns its string, so the result stays valid after the statement is reset on return.
  return CreateItemTrackerRow(InodeId(row.int64(0)), InodeId(row.int64(1)), row.text(2));
}

void FpeDatabase::updateFpeReimportTime(std::string_view event, std::uint64_t timestamp) {
  io::sqlite::stmt statement(
      connection(), "INSERT INTO fpereimporttimestamptracker (reimport_event, timestamp) VALUES (?,?)");
  // SQLite integers are signed 64-bit values, so the time stamp is cast here and cast back in
  // getFpeReimportTime. The round trip loses nothing: 2^64 - 1 is stored as -1 and read back as
  // 2^64 - 1. A comparison in SQL would see the negative number, though.
  statement.bind().text_ref(1, event).int64(2, static_cast<std::int64_t>(timestamp));
  statement.step();
}

std::optional<std::uint64_t> FpeDatabase::getFpeReimportTime(std::string_view event) {
  io::sqlite::stmt statement(connection(),
                             "SELECT timestamp FROM fpereimporttimestamptracker WHERE reimport_event=?");
  statement.bind().text_ref(1, event);
  if (!statement.step()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(statement.read().int64(0));
}

void FpeDatabase::deleteFpeReimportTime(std::string_view event) {
  io::sqlite::stmt statement(connection(),
                             "DELETE FROM fpereimporttimestamptracker WHERE reimport_event = ?");
  statement.bind().text_ref(1, event);
  statement.step();
}

namespace {

// The name is what gets stored, so renaming an enumerator would leave its old row unreachable,
// while renumbering would not. The returned pointer belongs to the generated name table and not to
// a temporary, which lets the callers bind it by reference.
const char* thumbnailStatusName(ThumbnailStatusCode::type status) {
  const auto found = _ThumbnailStatusCode_VALUES_TO_NAMES.find(static_cast<int>(status));
  if (found == _ThumbnailStatusCode_VALUES_TO_NAMES.end()) {
    KIV_THROW(EnumException() << exceptionExceptionMessage("Invalid ThumbnailStatusCode value " +
                                                           std::to_string(static_cast<int>(status))));
  }
  return found->second;
}

}  // namespace

void FpeDatabase::updateFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                                     std::string_view inodeIDs) {
  io::sqlite::stmt statement(connection(),
                             "INSERT OR REPLACE INTO fpethumbnailerrors (status, inodeIDs) VALUES (?,?)");
  // The name lookup throws before the step, so an invalid status writes nothing. For a known
  // status the new list replaces the stored one whole; the two are not merged.
  statement.bind().text_ref(1, thumbnailStatusName(status)).text_ref(2, inodeIDs);
  statement.step();
}

std::optional<std::string> FpeDatabase::getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status) {
  io::sqlite::stmt statement(connection(), "SELECT inodeIDs FROM fpethumbnailerrors WHERE status=?");
  statement.bind().text_ref(1, thumbnailStatusName(status));
  // No row gives no value, which callers can tell apart from a stored empty list.
  if (!statement.step()) {
    return std::nullopt;
  }
  return statement.read().text(0);
}

// The identity is kept as the version table's database instance id, not in a table of its own.
std::optional<std::string> FpeDatabase::getLastBackingStoreIdentity() const {
  return versionTable_.getDatabaseInstanceIdString();
}

void FpeDatabase::saveBackingStoreIdentity(std::string_view identity) {
  versionTable_.updateDatabaseInstanceId(identity);
}

void FpeDatabase::migrateToFileProvider() {
  // The lock comes first so that it is released last: locals are destroyed in reverse order, and
  // the transaction scope ends while the mutex is still held.
  std::lock_guard<CheckableMutex> lock(engineMutex());
  TransactionsOnThread transactions(*this);
  // The comparison yields 1 or 0: dirtyData 0 marks the last change as remote (1), dirtyData 1 as
  // not remote (0). The IS NULL test protects flags already set, which also makes a second run
  // harmless to them. A row without a matching cachefiles row keeps its NULL.
  connection().exec(
      "UPDATE fpefsnodes set isLastContentChangeRemote = cachefiles.dirtyData == 0 FROM cachefiles WHERE "
      "isLastContentChangeRemote IS NULL and fpefsnodes.inodeId = cachefiles.inodeId");
  transactions.commit();
}

FpeDeserializedData FpeDatabase::deserializeAndGenerateFlesIfNecessary(
    const std::shared_ptr<CacheFileDependencies>& dependencies) {
  FpeDeserializedData data;
  // Fills only the base part of the result. It has to run first, because the step below works from
  // the droppedFleIds it returns.
  static_cast<DeserializedData&>(data) = BaseDatabase::deserializeAndGenerateFlesIfNecessary(dependencies);
  if (!data.droppedFleIds.empty()) {
    // A dropped event is never confirmed: the operation that made it must not wait for it.
    io::sqlite::transaction transaction(connection());
    // The engine mark takes the whole list, the other mark one id at a time. For ids 7 and 9 that
    // is one call and then two, all in one transaction, so a failure cannot leave an event with
    // half its marks.
    itemFleMappings_.markFleProcessedInEngine(data.droppedFleIds);
    for (const std::int64_t eventId : data.droppedFleIds) {
      itemFleMappings_.markFleProcessedInTarnel(eventId);
    }
    transaction.commit();
  }
  // Restores the in-memory counter from the stored one, so that numbering goes on from there after
  // a restart.
  counterMaintainer()->nextWorkingSetSyncAnchor = fpeCounters_.getNextWorkingSetSyncAnchor();
  tombstoneFolders_.deserialize(data.deleteTombstoneFolderToEnumerators);
  tombstoneItems_.deserialize(data.deleteTombstoneEnumeratorToDeletedItems);
  workingSetChanges_.deserialize(data.workingSetSyncAnchorToChangedItems);
  fpeInstance_.deserialize(data.fpeInstanceId);
  domainIdentifier_.deserialize(data.fpeDomainIdentifier);
  return data;
}

}  // namespace kiv
