#include "tarnel/database/tables/basefsnodestable.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logtime.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {

namespace {

// Result columns of the load statement.
namespace column {
enum : int {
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
}  // namespace column

BaseFSNodesTable::TimePoint timeAt(io::sqlite::stmt::reader& row, int column) {
  return BaseFSNodesTable::TimePoint(std::chrono::seconds(row.int64(column)));
}

[[noreturn]] void throwInvalidNode(InodeId inodeId, const char* message) {
  KIV_THROW(InvalidFSNodeInDBException()
            << exceptionInodeIdObject(inodeId.get()) << exceptionExceptionMessage(message));
}

// The children of one parent in row order, held while their nodes are at hand, so that linking
// them reads each node only once. The folders among them are also listed by inode, so that the
// check of the tree reads no node.
struct Children {
  std::vector<FSNodePtr> nodes;
  std::vector<InodeId> folders;
};
using ChildrenByParent = std::unordered_map<InodeId, Children>;
constexpr std::size_t kPrefetchAhead = 8;

// A node on a parent chain that runs in a circle. Only called once the load knows that such a
// chain exists, so the parent links are rebuilt here rather than kept for every load.
InodeId findNodeOnACircle(const ChildrenByParent& childrenByParent,
                          const std::unordered_set<InodeId>& reached) {
  std::unordered_map<InodeId, InodeId> parentOf;
  for (const auto& [parentId, children] : childrenByParent) {
    for (const FSNodePtr& child : children.nodes) {
      parentOf.emplace(child->getInodeId(), parentId);
    }
  }
  for (const auto& [child, parent] : parentOf) {
    if (reached.count(child) != 0) {
      continue;
    }
    // An unreached node is on a circle or below one, and so are all its ancestors: walking
    // up as many steps as there are links must end on the circle.
    InodeId current = child;
    for (std::size_t step = 0; step < parentOf.size(); ++step) {
      current = parentOf.at(current);
    }
    return current;
  }
  return InodeId();
}

// Links every collected child under its parent, parents in ascending inode order, after
// checking, before anything is linked, that the rows form a tree: each parent exists and is a
// folder, and every node hangs below a node without a parent. A circle of folders would
// otherwise own itself and never be freed. One folder's children are linked together, so that
// the comparisons of their names find each other in the processor's cache.
void linkLoadedNodes(const InodeIdToFSNodeMap& nodes, ChildrenByParent& childrenByParent,
                     const std::vector<InodeId>& topNodes, std::size_t loadedCount) {
  std::vector<InodeId> parents;
  parents.reserve(childrenByParent.size());
  for (const auto& entry : childrenByParent) {
    parents.push_back(entry.first);
  }
  std::sort(parents.begin(), parents.end());
  for (const InodeId parentId : parents) {
    const auto parent = nodes.find(parentId);
    if (parent == nodes.end()) {
      KIV_THROW(OrphanedNodeInDBException() << exceptionInodeIdObject(parentId.get()));
    }
    if (!parent->second->isFolder()) {
      throwInvalidNode(parentId, "Parent node is not a folder");
    }
  }

  // With one parent per node, a walk down from the top nodes reaches each node at most once,
  // and misses exactly the nodes on or below a circle.
  std::size_t reachedCount = topNodes.size();
  std::vector<InodeId> pending(topNodes);
  while (!pending.empty()) {
    const auto children = childrenByParent.find(pending.back());
    pending.pop_back();
    if (children != childrenByParent.end()) {
      reachedCount += children->second.nodes.size();
      pending.insert(pending.end(), children->second.folders.begin(), children->second.folders.end());
    }
  }
  if (reachedCount != loadedCount) {
    std::unordered_set<InodeId> reached(topNodes.begin(), topNodes.end());
    pending = topNodes;
    while (!pending.empty()) {
      const auto children = childrenByParent.find(pending.back());
      pending.pop_back();
      if (children != childrenByParent.end()) {
        for (const FSNodePtr& child : children->second.nodes) {
          reached.insert(child->getInodeId());
        }
        pending.insert(pending.end(), children->second.folders.begin(), children->second.folders.end());
      }
    }
    throwInvalidNode(findNodeOnACircle(childrenByParent, reached), "Circular parent chain in fsnodes");
  }

  for (const InodeId parentId : parents) {
    Children& children = childrenByParent.at(parentId);
    const FSFolderPtr folder = std::static_pointer_cast<MacFSFolder>(nodes.at(parentId));
    std::vector<FSNodePtr>& list = children.nodes;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The children's nodes lie wherever their rows left them: asking for a few ahead hides the
      // wait for memory. Their use count sits before them, their name a little way in.
      if (i + kPrefetchAhead < list.size()) {
        const char* ahead = reinterpret_cast<const char*>(list[i + kPrefetchAhead].get());
        __builtin_prefetch(ahead - sizeof(long));
        __builtin_prefetch(ahead + 48);
      }
      MacFSNode& node = *list[i];
      folder->addChild(std::move(list[i]));
      node.setParent(folder);
    }
    // Freed as soon as it is linked, the list's memory takes the next folders' entries rather
    // than adding to the load's peak.
    Children().nodes.swap(children.nodes);
  }
}

}  // namespace

BaseFSNodesTable::BaseFSNodesTable(io::sqlite::db& connection)
    : db_(connection),
      insert_(
          db_,
          "INSERT INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
          "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
          "conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot, inodeId) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      update_(db_,
              "UPDATE fsnodes SET isFile=?, parentInodeId=?, permissionBits=?, name=?, createdAtTimestamp=?, "
              "modifiedAtTimestamp=?, accessedAtTimestamp=?, uid=?, gid=?, xattrs=?, fileAttributes=?, "
              "folderFetchState=?, conflictCopy=?, lastUsedTime=?, markForOffline=?, folderFetchTimestamp=?, "
              "packageRoot=? WHERE inodeId=?") {}

void BaseFSNodesTable::write(io::sqlite::stmt& statement, const MacFSNode& node) {
  bind(statement, node);
  statement.step();
}

void BaseFSNodesTable::insert(const MacFSNode& node) {
  write(*insert_.use(), node);
}

void BaseFSNodesTable::insertOrIgnore(const MacFSNode& node) {
  io::sqlite::stmt statement(
      db_,
      "INSERT OR IGNORE INTO fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
      "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes,folderFetchState, "
      "conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot, inodeId) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  write(statement, node);
}

void BaseFSNodesTable::update(const MacFSNode& node) {
  write(*update_.use(), node);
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
  const FSPermissions permissions(static_cast<std::uint16_t>(row.int64(column::kPermissionBits)));
  // Straight from SQLite's buffer into the node: no string of its own per row.
  const std::string_view name = row.textView(column::kName);
  const TimePoint created = timeAt(row, column::kCreated);
  const TimePoint modified = timeAt(row, column::kModified);
  const TimePoint accessed = timeAt(row, column::kAccessed);
  if (isFile) {
    const bool conflictCopy = row.int64(column::kConflictCopy) != 0;
    FSNodePtr node =
        deserializeFile(inodeId, permissions, name, created, modified, accessed, conflictCopy, row);
    if (!row.isNull(column::kMarkForOffline)) {
      static_cast<MacFSFile&>(*node).setMarkForOffline(row.int64(column::kMarkForOffline) != 0);
    }
    return node;
  }
  return deserializeFolder(inodeId, permissions, name, created, modified, accessed, row);
}

FSNodePtr BaseFSNodesTable::deserializeFile(InodeId inodeId, FSPermissions permissions, std::string_view name,
                                            TimePoint created, TimePoint modified, TimePoint accessed,
                                            bool conflictCopy, io::sqlite::stmt::reader& row) {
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
                                              std::string_view name, TimePoint created, TimePoint modified,
                                              TimePoint accessed, io::sqlite::stmt::reader& row) {
  const std::int64_t storedState = row.int64(column::kFolderFetchState);
  const FolderFetchState fetchState = storedState >= 0 && storedState <= 4
                                          ? static_cast<FolderFetchState>(storedState)
                                          : FolderFetchState::Detached;
  FSNodePtr node = createFSFolder(FSFolderPtr(), name, inodeId, fetchState, row);
  auto& folder = static_cast<MacFSFolder&>(*node);
  folder.setPermissions(permissions);
  folder.setCreatedAtTimestamp(created);
  folder.setModifiedAtTimestamp(modified);
  folder.setAccessedAtTimestamp(accessed);
  folder.setLastUsedTime(timeAt(row, column::kLastUsedTime));
  folder.setMarkForOffline(row.int64(column::kMarkForOffline) != 0);
  folder.setFetchedAtTimestamp(timeAt(row, column::kFolderFetchTimestamp));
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
  ChildrenByParent childrenByParent;
  InodeId lastParentId;
  Children* parentChildren = nullptr;  // the lists of lastParentId
  std::vector<InodeId> topNodes;       // nodes without a parent: the root, normally alone
  std::size_t loadedCount = 0;
  const bool logRows = logging::isEnabled(logging::Level::debug);
  {
    // Growing the map a million nodes at a time would rehash it some twenty times.
    io::sqlite::stmt count(db_, "SELECT COUNT(*) FROM fsnodes");
    if (count.step()) {
      nodes.reserve(nodes.size() + static_cast<std::size_t>(count.read().int64(0)));
    }
  }
  io::sqlite::stmt statement = getDeserializeSqlStatement();
  while (statement.step()) {
    io::sqlite::stmt::reader row = statement.read();
    const InodeId inodeId(static_cast<std::uint64_t>(row.int64(column::kInodeId)));
    const InodeId parentId(static_cast<std::uint64_t>(row.int64(column::kParentInodeId)));
    const bool isFile = row.int64(column::kIsFile) != 0;
    if (inodeId == FileTree::getRootFolderInodeId()) {
      if (isFile) {
        throwInvalidNode(inodeId, "Root folder row is a file");
      }
      if (parentId != InodeId()) {
        throwInvalidNode(inodeId, "Root folder has a parent");
      }
    }
    FSNodePtr node = deserializeRow(inodeId, isFile, row);
    if (logRows) {
      KIV_LOG_DEBUG << "[FSNode] inodeId: " << inodeId << ", name: " << node->getName()
                    << ", isFile: " << (isFile ? 1 : 0) << ", parentInodeId: " << parentId;
    }
    const FSNodePtr& entry = nodes.insert_or_assign(inodeId, std::move(node)).first->second;
    if (parentId != InodeId()) {
      // Rows of one folder often come together: its lists are found again without a lookup.
      if (parentChildren == nullptr || parentId != lastParentId) {
        parentChildren = &childrenByParent[parentId];
        lastParentId = parentId;
      }
      parentChildren->nodes.push_back(entry);
      if (!isFile) {
        parentChildren->folders.push_back(inodeId);
      }
    } else {
      topNodes.push_back(inodeId);
    }
    ++loadedCount;
  }
  linkLoadedNodes(nodes, childrenByParent, topNodes, loadedCount);
}

}  // namespace kiv
