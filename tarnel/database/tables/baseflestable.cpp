/*
 * Writes file-level events to `fles` and turns the stored rows back into events. Both directions
 * share one layout of 22 columns: the event id, the old and the new record as two equal blocks,
 * and the process name. Writing binds both blocks on a cached insert statement. Loading steps
 * through the select and builds an event from each row. A row with an invalid type or unreadable
 * ancestor ids ends the load with an exception, while one with text that is not UTF-8 is skipped
 * and deleted once the select is finished.
 */
#include "tarnel/database/tables/baseflestable.h"

#include <boost/archive/archive_exception.hpp>
#include <string>

#include "platform/foundation/text.h"
#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/serialization.h"

namespace kiv {

namespace {

using AncestorIds = std::vector<std::int64_t>;

// Parameter and column offsets of the two records: the old one from 1 (column 1), the new
// one from 11; each record takes ten places in the order below.
constexpr int kOldOffset = 1;
constexpr int kNewOffset = 11;
// These places must match the column order in both the INSERT and the SELECT text. For example,
// newSize is column 11 + 5 = 16 when loading and parameter 17 when inserting.
enum Field : int {
  kName = 0,
  kVPath = 1,
  kType = 2,
  kId = 3,
  kParentId = 4,
  kSize = 5,
  kCreated = 6,
  kModified = 7,
  kIsLocked = 8,
  kAncestorIds = 9,
};
// Follows the new record's ten places: 11 + 10 = 21, the last of the columns 0 to 21.
constexpr int kProcessNameColumn = 21;

// Name and path are bound by reference, so `record` must stay alive and unchanged until the
// statement has been stepped.
void bindRecord(io::sqlite::stmt::binder& binder, std::uint32_t offset, const NodeMetadata& record) {
  // Parameters are 1-based: column c of the load is parameter c + 1 of the insert.
  const std::uint32_t first = offset + 1;
  binder.text_ref(first + kName, record.name)
      .text_ref(first + kVPath, record.vpath)
      .int32(static_cast<std::int32_t>(first + kType), record.type == ItemType::FILE ? 0 : 1)
      .int64(first + kId, record.inodeId)
      .int64(first + kParentId, record.parentId)
      .int64(first + kSize, record.size)
      .int64(first + kCreated, record.createdAtTimestamp)
      .int64(first + kModified, record.modifiedAtTimestamp)
      .int32(static_cast<std::int32_t>(first + kIsLocked), record.isLocked ? 1 : 0);
  // Unset ids are stored as empty text, which `readRecord` turns back into an unset field. Set ids
  // need the copying `text`, because the serialized string is a temporary.
  if (record.__isset.ancestorIds) {
    binder.text(first + kAncestorIds, util::serialization::serialize(record.ancestorIds));
  } else {
    binder.text_ref(first + kAncestorIds, std::string_view(""));  // not NULL: the column is NOT NULL
  }
}

// Refusals name the item of the record that cannot be read.
ItemType::type readType(io::sqlite::stmt::reader& row, int column, std::uint64_t inodeId) {
  // As an unsigned number a negative value becomes huge, so the one comparison below refuses it
  // too: -1 turns into 18446744073709551615.
  const auto stored = static_cast<std::uint64_t>(row.int64(column));
  if (stored > 1) {
    KIV_THROW(InvalidFleInDBException()
              << exceptionInodeIdObject(inodeId) << exceptionExceptionMessage("Invalid ItemType value"));
  }
  return stored == 0 ? ItemType::FILE : ItemType::FOLDER;
}

void readRecord(io::sqlite::stmt::reader& row, int offset, std::int64_t eventId, NodeMetadata& record) {
  // Read ahead of the other fields so that a refusal of the type or the ancestor ids can name the
  // item.
  const auto inodeId = static_cast<std::uint64_t>(row.int64(offset + kId));
  record.__set_createdAtTimestamp(row.int64(offset + kCreated));
  record.__set_name(row.text(offset + kName));
  record.__set_size(row.int64(offset + kSize));
  record.__set_vpath(row.text(offset + kVPath));
  record.__set_type(readType(row, offset + kType, inodeId));
  record.__set_inodeId(row.int64(offset + kId));
  record.__set_isLocked(row.int64(offset + kIsLocked) != 0);
  record.__set_parentId(row.int64(offset + kParentId));
  record.__set_modifiedAtTimestamp(row.int64(offset + kModified));
  const std::string ancestorIds = row.text(offset + kAncestorIds);
  if (!ancestorIds.empty()) {
    // Only archive errors are turned into the database exception; another exception type would
    // pass through unchanged.
    try {
      record.__set_ancestorIds(util::serialization::deserialize<AncestorIds>(ancestorIds));
    } catch (const boost::archive::archive_exception& e) {
      KIV_THROW(InvalidFleInDBException()
                << exceptionInodeIdObject(inodeId)
                << exceptionExceptionMessage("ancestor ids of event " + std::to_string(eventId) +
                                             " are not readable: " + e.what()));
    }
  }
}

bool holdsOnlyText(const NodeMetadata& record) {
  return platform::text::isValidUtf8(record.name) && platform::text::isValidUtf8(record.vpath);
}

// An unset process name counts as valid, so its content is not looked at.
bool holdsOnlyText(const FileLevelEvent& event) {
  return holdsOnlyText(event.oldNode) && holdsOnlyText(event.newNode) &&
         (!event.__isset.processName || platform::text::isValidUtf8(event.processName));
}

}  // namespace

BaseFlesTable::BaseFlesTable(io::sqlite::db& connection)
    : db_(connection),
      insert_(db_,
              "INSERT INTO fles (eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
              "oldCreatedTimestamp, oldModifiedTimestamp, oldIsLocked, oldAncestorIds, newName, newVPath, "
              "newType, newId, newParentId, newSize, newCreatedTimestamp, newModifiedTimestamp, newIsLocked, "
              "newAncestorIds, processName) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") {}

void BaseFlesTable::insert(const FileLevelEvent& event) {
  // The statement is kept between calls, but the text bound to it points into `event`, so binding
  // and stepping belong in the same call.
  auto statement = insert_.use();
  bind(*statement, event);
  statement->step();
}

void BaseFlesTable::bind(io::sqlite::stmt& statement, const FileLevelEvent& event) const {
  auto binder = statement.bind();
  binder.int64(1, event.eventId);
  bindRecord(binder, kOldOffset, event.oldNode);
  bindRecord(binder, kNewOffset, event.newNode);
  if (event.__isset.processName) {
    binder.text_ref(kProcessNameColumn + 1, event.processName);
  } else {
    // Bound explicitly, so that a process name from an earlier use of the cached statement cannot
    // end up in this row.
    binder.null(kProcessNameColumn + 1);
  }
}

void BaseFlesTable::remove(std::uint64_t eventId) {
  // One call clears everything up to the given id: with events 5, 6 and 7 stored, `remove(6)`
  // leaves only 7.
  io::sqlite::stmt statement(db_, "DELETE FROM fles WHERE eventId <= ?");
  statement.bind().int64(1, static_cast<std::int64_t>(eventId));
  statement.step();
}

// The columns must stay in the order that the offsets above expect. Without an ORDER BY, events
// arrive in whatever order SQLite visits the rows.
io::sqlite::stmt BaseFlesTable::getDeserializeSqlStatement() {
  return io::sqlite::stmt(
      db_,
      "SELECT eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, oldCreatedTimestamp, "
      "oldModifiedTimestamp, oldIsLocked, oldAncestorIds, newName, newVPath, newType, newId, newParentId, "
      "newSize, newCreatedTimestamp, newModifiedTimestamp, newIsLocked, newAncestorIds, processName FROM "
      "fles");
}

std::int64_t BaseFlesTable::deserializeRow(NodeMetadata& oldNode, NodeMetadata& newNode,
                                           io::sqlite::stmt::reader& row) const {
  const std::int64_t eventId = row.int64(0);
  readRecord(row, kOldOffset, eventId, oldNode);
  readRecord(row, kNewOffset, eventId, newNode);
  return eventId;
}

FileLevelEvent BaseFlesTable::manufactureFleWrapper(io::sqlite::stmt::reader& row) {
  NodeMetadata oldNode;
  NodeMetadata newNode;
  const std::int64_t eventId = deserializeRow(oldNode, newNode, row);
  FileLevelEvent event;
  event.__set_eventId(eventId);
  event.__set_oldNode(oldNode);
  event.__set_newNode(newNode);
  // NULL leaves the field unset, which keeps a missing process name distinct from an empty one.
  if (!row.isNull(kProcessNameColumn)) {
    event.__set_processName(row.text(kProcessNameColumn));
  }
  return event;
}

std::vector<std::int64_t> BaseFlesTable::deserialize(std::vector<FileLevelEvent>& events) {
  // Ids are only collected while the select runs. The inner block destroys that statement before
  // the first delete, so the table is not changed under a running read.
  std::vector<std::int64_t> unreadable;
  {
    io::sqlite::stmt statement = getDeserializeSqlStatement();
    while (statement.step()) {
      auto row = statement.read();
      FileLevelEvent event = manufactureFleWrapper(row);
      // The warning names the new record's inode, or the old record's when the new one is 0.
      if (!holdsOnlyText(event)) {
        // Sent again, it would end the sync application's channel at every start.
        KIV_LOG_WARNING << "Dropping stored FLE " << event.eventId << " of inodeId "
                        << (event.newNode.inodeId != 0 ? event.newNode.inodeId : event.oldNode.inodeId)
                        << ": a name or path in it is not UTF-8";
        unreadable.push_back(event.eventId);
        continue;
      }
      events.push_back(std::move(event));
    }
  }
  // Reached only when all rows could be read: if a row is refused with an exception, the ids
  // collected so far are not deleted. Each delete matches a single id, unlike `remove`, so older
  // readable events stay stored.
  for (const std::int64_t eventId : unreadable) {
    io::sqlite::stmt statement(db_, "DELETE FROM fles WHERE eventId = ?");
    statement.bind().int64(1, eventId);
    statement.step();
  }
  return unreadable;
}

}  // namespace kiv
