/*
 * Stores each node as a pair of rows, one per table, and rebuilds it from a single result row that
 * carries the columns of both. Writes go to the base table first and then to the second table. On
 * loading, the create methods supply the concrete file and folder types, the file step adds a flag
 * that only files have, and the row step fills in the attributes common to both kinds. Column
 * positions and parameter positions are fixed numbers that must agree with the base table's SQL.
 */
#include "tarnel/database/tables/macfsnodestable.h"

#include <boost/archive/archive_exception.hpp>
#include <string>

#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/poolallocator.h"
#include "tarnel/runtime/serialization.h"

namespace kiv {

namespace {

// Positions in the result row, counted from 0, while the parameters in bind count from 1. The two
// numberings agree for the columns listed up to 17 but not at 18, which is the sync anchor here
// and the inode id in bind.
enum Column : int {
  kUid = 8,
  kGid = 9,
  kXattrs = 10,
  kFileAttributes = 11,
  kPackageRoot = 17,
  kSyncAnchor = 18,
  kContentVersion = 19,
  kMetadataVersion = 20,
  kIsPackageNode = 21,
  kIsLastContentChangeRemote = 22,
  kIsLastRenameOrMoveRemote = 23,
  kIsExtensionHidden = 24,
  kIsSymlinkNode = 25,
  kUploadingError = 26,
};

// Almost every node has no extended attributes: their archive is one fixed text, written and
// recognised without running the archive code for each row.
const std::string& emptyXattrsArchive() {
  // Built on the first call and kept until the program ends, so the reference handed out stays
  // valid after the call.
  static const std::string archive = util::serialization::serialize(XattrMap());
  return archive;
}

// The empty text is read as no attributes, as the migration steps read it; any other text
// that is not an archive of the map makes the row unusable.
XattrMap readXattrs(std::string_view text, InodeId inodeId) {
  if (text.empty() || text == emptyXattrsArchive()) {
    return XattrMap();
  }
  try {
    return util::serialization::deserialize<XattrMap>(std::string(text));
  } catch (const boost::archive::archive_exception& e) {
    // Only the archive library's own exception is translated, and the inode id is added so that
    // the damaged row can be found.
    KIV_THROW(InvalidFSNodeInDBException()
              << exceptionInodeIdObject(inodeId.get())
              << exceptionExceptionMessage(std::string("xattrs field is not readable: ") + e.what()));
  }
}

// Undoes asInteger: a stored -9223372036854775808 is read as 2^63.
std::uint64_t unsignedAt(io::sqlite::stmt::reader& row, int column) {
  return static_cast<std::uint64_t>(row.int64(column));
}

// SQLite integers are signed, so the bits are kept and the sign changes: 2^64 - 1 is stored as -1.
std::int64_t asInteger(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

}  // namespace

// When the second write throws, the first has already been executed; only rolling back the
// caller's transaction removes the half-written pair.
void MacFSNodesTable::insert(const MacFSNode& node) {
  BaseFSNodesTable::insert(node);
  fpeNodes_.insert(node);
}

void MacFSNodesTable::insertOrIgnore(const MacFSNode& node) {
  BaseFSNodesTable::insertOrIgnore(node);
  fpeNodes_.insertOrIgnore(node);
}

void MacFSNodesTable::update(const MacFSNode& node) {
  BaseFSNodesTable::update(node);
  fpeNodes_.update(node);
}

void MacFSNodesTable::remove(const MacFSNode& node) {
  BaseFSNodesTable::remove(node);
  fpeNodes_.remove(node);
}

io::sqlite::stmt MacFSNodesTable::getDeserializeSqlStatement() {
  return BaseFSNodesTable::getDeserializeSqlStatement();
}

FSNodePtr MacFSNodesTable::deserializeRow(InodeId inodeId, bool isFile, io::sqlite::stmt::reader& row) {
  FSNodePtr node = BaseFSNodesTable::deserializeRow(inodeId, isFile, row);
  // Ids of 2^31 and above are stored as negative 32-bit numbers; 4294967294 is kept as -2 and this
  // cast restores it.
  node->setUid(static_cast<std::uint32_t>(row.int32(kUid)));
  node->setGid(static_cast<std::uint32_t>(row.int32(kGid)));
  XattrMap xattrs = readXattrs(row.textView(kXattrs), inodeId);
  if (!xattrs.empty()) {
    node->setXattrs(xattrs);
  }
  node->setFlags(static_cast<std::uint32_t>(row.int64(kFileAttributes)));
  node->setLegacyPackageRoot(InodeId(unsignedAt(row, kPackageRoot)));
  // From here on the values come from `fpefsnodes`. A folder may lack that row, and its NULL
  // columns then read as 0, giving version numbers of 0 and flags that are false.
  node->setSyncAnchor(unsignedAt(row, kSyncAnchor));
  node->setContentVersion(unsignedAt(row, kContentVersion));
  node->setMetadataVersion(unsignedAt(row, kMetadataVersion));
  node->setIsPackageNode(row.int64(kIsPackageNode) != 0);
  node->setIsLastRenameOrMoveRemote(row.int64(kIsLastRenameOrMoveRemote) != 0);
  node->setIsExtensionHidden(row.int64(kIsExtensionHidden) != 0);
  node->setIsSymlinkNode(row.int64(kIsSymlinkNode) != 0);
  node->setUploadingErrorReason(static_cast<UploadingErrorReason::type>(row.int32(kUploadingError)));
  return node;
}

FSNodePtr MacFSNodesTable::deserializeFile(InodeId inodeId, FSPermissions permissions, std::string_view name,
                                           TimePoint created, TimePoint modified, TimePoint accessed,
                                           bool conflictCopy, io::sqlite::stmt::reader& row) {
  FSNodePtr node = BaseFSNodesTable::deserializeFile(inodeId, permissions, name, created, modified, accessed,
                                                     conflictCopy, row);
  // This check belongs to files alone, because a folder's row normally holds NULL here.
  if (row.isNull(kIsLastContentChangeRemote)) {
    KIV_THROW(InvalidFSNodeInDBException()
              << exceptionInodeIdObject(inodeId.get())
              << exceptionExceptionMessage("isLastContentChangeRemote field is NULL for file"));
  }
  // The cast is valid only while createFSFile makes its files as MacFSFile; another type there
  // would make this undefined behaviour.
  static_cast<MacFSFile&>(*node).setIsLastContentChangeRemote(row.int64(kIsLastContentChangeRemote) != 0);
  return node;
}

// Made nameless and named from the text: a path of the name would be one more string per row.
FSNodePtr MacFSNodesTable::createFSFile(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                                        io::sqlite::stmt::reader&) {
  auto file = util::makePooledShared<MacFSFile>(parent, boost::filesystem::path(), inodeId);
  file->setNameText(name);
  return file;
}

FSNodePtr MacFSNodesTable::createFSFolder(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                                          FolderFetchState fetchState, io::sqlite::stmt::reader&) {
  // Named in a second step for the same reason as a file.
  auto folder = util::makePooledShared<MacFSFolder>(parent, boost::filesystem::path(), inodeId, fetchState);
  folder->setNameText(name);
  return folder;
}

// Fills the `fsnodes` parameters only; the `fpefsnodes` values are written through the other table
// object. A new column means changing these numbers, the base table's SQL and the Column positions
// together.
void MacFSNodesTable::bind(io::sqlite::stmt& statement, const MacFSNode& node) {
  // The root has no parent and is written with parent id 0.
  const auto parent = node.getParent();
  auto binder = statement.bind();
  binder.int32(1, node.isFile() ? 1 : 0)
      .int64(2, parent ? parent->getInodeId().toIpc() : 0)
      .int32(3, node.getPermissions().getBits())
      .text_ref(4, node.getNameView())
      .int64(5, node.getCreatedAtTimestamp().time_since_epoch().count())
      .int64(6, node.getModifiedAtTimestamp().time_since_epoch().count())
      .int64(7, node.getAccessedAtTimestamp().time_since_epoch().count())
      .int32(8, static_cast<std::int32_t>(node.getUid()))
      .int32(9, static_cast<std::int32_t>(node.getGid()));
  // The shared archive outlives the statement and can be bound by reference. A freshly serialized
  // one is a temporary that is gone after its line, so it must not be bound that way.
  if (node.getXattrs().empty()) {
    binder.text_ref(10, emptyXattrsArchive());
  } else {
    binder.text(10, util::serialization::serialize(node.getXattrs()));
  }
  binder.int64(11, node.getFlags());
  // Both branches fill positions 12 to 16, so no parameter depends on the node's kind for being
  // bound. A file gets fetch state 0, a NULL last-used time and fetch time 0; a folder gets 0 as
  // its conflict mark.
  if (node.isFile()) {
    const auto& file = static_cast<const MacFSFile&>(node);
    binder.int32(12, 0)
        .int32(13, file.isConflictCopy() ? 1 : 0)
        .null(14)
        .int32(15, file.getMarkForOffline() ? 1 : 0)
        .int64(16, 0);
  } else {
    const auto& folder = static_cast<const MacFSFolder&>(node);
    binder.int32(12, static_cast<std::int32_t>(folder.getFetchState()))
        .int32(13, 0)
        .int64(14, folder.getLastUsedTime().time_since_epoch().count())
        .int32(15, folder.getMarkForOffline() ? 1 : 0)
        .int64(16, folder.getFetchedAtTimestamp().time_since_epoch().count());
  }
  binder.int64(17, asInteger(node.getLegacyPackageRoot().get())).int64(18, node.getInodeId().toIpc());
}

}  // namespace kiv
