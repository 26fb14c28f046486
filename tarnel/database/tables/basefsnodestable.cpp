#include "tarnel/database/tables/basefsnodestable.h"

#include <map>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logtime.h"
#include "tarnel/database/databaseexception.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"

namespace kiv {

namespace {

// Result columns of the load statement.
enum Column : int {
  kInodeId = 0,
  kIsFile = 1,
  kParentInodeId = 2,
  kPermissionBits = 3,
  kName = 4,
  kCreated = 5,
  kModified = 6,
  kAccessed = 7,
  kFolderFetchState = 12,
  kConflictCopy = 13,
  kLastUsedTime = 14,
  kMarkForOffline = 15,
  kFolderFetchTimestamp = 16,
};

BaseFSNodesTable::TimePoint timeAt(io::sqlite::stmt::reader& row, int column) {
  return BaseFSNodesTable::TimePoint(std::chrono::seconds(row.int64(column)));
}

// The name straight from SQLite's buffer: no intermediate string per row.
boost::filesystem::path nameAt(io::sqlite::stmt::reader& row, int column) {
  const std::string_view text = row.textView(column);
  return boost::filesystem::path(text.begin(), text.end());
}

}  // namespace

void BaseFSNodesTable::write(const char* sql, const MacFSNode& node) {
  io::sqlite::stmt statement(db_, sql);
  bind(statement, node);
  statement.step();
}

void BaseFSNodesTable::insert(const MacFSNode& node) {
  write(
      "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
      "conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot, inodeId) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      node);
}

void BaseFSNodesTable::insertOrIgnore(const MacFSNode& node) {
  write(
      "INSERT OR IGNORE INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes,folderFetchState, "
      "conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot, inodeId) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      node);
}

void BaseFSNodesTable::update(const MacFSNode& node) {
  write(
      "UPDATE fsnodes SET isFile=?, parentInodeId=?, permissionBits=?, name=?, createdAtTimestamp=?, "
      "modifiedAtTimestamp=?, accessedAtTimestamp=?, uid=?, gid=?, xattrs=?, fileAttributes=?, "
      "folderFetchState=?, conflictCopy=?, lastUsedTime=?, markForOffline=?, folderFetchTimestamp=?, "
      "packageRoot=? WHERE inodeId=?",
      node);
}

void BaseFSNodesTable::remove(const MacFSNode& node) {
  io::sqlite::stmt statement(db_, "DELETE FROM fsnodes WHERE inodeId=?");
  statement.bind().int64(1, node.getInodeId().toIpc());
  statement.step();
}

io::sqlite::stmt BaseFSNodesTable::getDeserializeSqlStatement() {
  return io::sqlite::stmt(
      db_,
      "SELECT inodeId, isFile, parentInodeId, permissionBits, name,createdAtTimestamp, modifiedAtTimestamp, "
      "accessedAtTimestamp, uid, gid,xattrs, fileAttributes, folderFetchState, conflictCopy, lastUsedTime, "
      "markForOffline, folderFetchTimestamp, packageRoot, syncAnchor,contentVersion, metadataVersion, "
      "isPackageNode, isLastContentChangeRemote,isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, "
      "uploadingError FROM fsnodes LEFT JOIN fpefsnodes USING(inodeId)");
}

FSNodePtr BaseFSNodesTable::deserializeRow(InodeId inodeId, bool isFile, io::sqlite::stmt::reader& row) {
  const FSPermissions permissions(static_cast<std::uint16_t>(row.int64(kPermissionBits)));
  const boost::filesystem::path name = nameAt(row, kName);
  const TimePoint created = timeAt(row, kCreated);
  const TimePoint modified = timeAt(row, kModified);
  const TimePoint accessed = timeAt(row, kAccessed);
  if (isFile) {
    const bool conflictCopy = row.int64(kConflictCopy) != 0;
    FSNodePtr node =
        deserializeFile(inodeId, permissions, name, created, modified, accessed, conflictCopy, row);
    if (!row.isNull(kMarkForOffline)) {
      static_cast<MacFSFile&>(*node).setMarkForOffline(row.int64(kMarkForOffline) != 0);
    }
    return node;
  }
  return deserializeFolder(inodeId, permissions, name, created, modified, accessed, row);
}

FSNodePtr BaseFSNodesTable::deserializeFile(InodeId inodeId, FSPermissions permissions,
                                            const boost::filesystem::path& name, TimePoint created,
                                            TimePoint modified, TimePoint accessed, bool conflictCopy,
                                            io::sqlite::stmt::reader& row) {
  FSNodePtr node = createFSFile(FSFolderPtr(), name, inodeId, row);
  auto& file = static_cast<MacFSFile&>(*node);
  file.setPermissions(permissions);
  file.setCreatedAtTimestamp(created);
  file.setModifiedAtTimestamp(modified);
  file.setAccessedAtTimestamp(accessed);
  file.setConflictCopy(conflictCopy);
  file.setModifiedAtTimestampAtFlush(modified);
  return node;
}

FSNodePtr BaseFSNodesTable::deserializeFolder(InodeId inodeId, FSPermissions permissions,
                                              const boost::filesystem::path& name, TimePoint created,
                                              TimePoint modified, TimePoint accessed,
                                              io::sqlite::stmt::reader& row) {
  const std::int64_t storedState = row.int64(kFolderFetchState);
  const FolderFetchState fetchState = storedState >= 0 && storedState <= 4
                                          ? static_cast<FolderFetchState>(storedState)
                                          : FolderFetchState::Detached;
  FSNodePtr node = createFSFolder(FSFolderPtr(), name, inodeId, fetchState, row);
  auto& folder = static_cast<MacFSFolder&>(*node);
  folder.setPermissions(permissions);
  folder.setCreatedAtTimestamp(created);
  folder.setModifiedAtTimestamp(modified);
  folder.setAccessedAtTimestamp(accessed);
  folder.setLastUsedTime(timeAt(row, kLastUsedTime));
  folder.setMarkForOffline(row.int64(kMarkForOffline) != 0);
  folder.setFetchedAtTimestamp(timeAt(row, kFolderFetchTimestamp));
  return node;
}

void BaseFSNodesTable::updateLastUsedTime(const MacFSFolder& folder) {
  io::sqlite::stmt statement(db_, "UPDATE fsnodes SET lastUsedTime=? WHERE inodeId=?");
  statement.bind()
      .int64(1, folder.getLastUsedTime().time_since_epoch().count())
      .int64(2, folder.getInodeId().toIpc());
  statement.step();
}

InodeIdResultIterator BaseFSNodesTable::getFoldersWithOlderLastUsedTime(TimePoint time) {
  const std::int64_t seconds = time.time_since_epoch().count();
  return InodeIdResultIterator(
      db_, "SELECT inodeId FROM fsnodes WHERE isFile=0 AND lastUsedTime<? ORDER BY lastUsedTime ASC",
      InodeIdFromFirstColumn(),
      [seconds](io::sqlite::stmt& statement) { statement.bind().int64(1, seconds); });
}

void BaseFSNodesTable::deserialize(InodeIdToFSNodeMap& nodes) {
  logging::LogTime logTime("deserializing fsnodes table", __FILE__, __func__, __LINE__);
  insertOrIgnore(*FileTree::generateRootFolder());

  // Children are collected per parent and linked only once every row is read, so rows may
  // come in any order.
  std::map<InodeId, std::vector<FSNodePtr>> childrenByParent;
  const bool logRows = logging::isEnabled(logging::Level::debug);
  io::sqlite::stmt statement = getDeserializeSqlStatement();
  while (statement.step()) {
    io::sqlite::stmt::reader row = statement.read();
    const InodeId inodeId(static_cast<std::uint64_t>(row.int64(kInodeId)));
    const InodeId parentId(static_cast<std::uint64_t>(row.int64(kParentInodeId)));
    const bool isFile = row.int64(kIsFile) != 0;
    if (inodeId == FileTree::getRootFolderInodeId() && isFile) {
      KIV_THROW(InvalidFSNodeInDBException() << exceptionInodeIdObject(inodeId.get())
                                             << exceptionExceptionMessage("Root folder row is a file"));
    }
    FSNodePtr node = deserializeRow(inodeId, isFile, row);
    if (parentId != InodeId()) {
      childrenByParent[parentId].push_back(node);
    }
    if (logRows) {
      LOG_DEBUG << "[FSNode] inodeId: " << inodeId << ", name: " << node->getName()
                << ", isFile: " << (isFile ? 1 : 0) << ", parentInodeId: " << parentId;
    }
    nodes.insert_or_assign(inodeId, std::move(node));
  }
  // Refuses orphans, parents that are files, a root with a parent and circular chains
  // before anything is linked.
  FileTree::linkNodes(nodes, childrenByParent);
}

}  // namespace kiv
