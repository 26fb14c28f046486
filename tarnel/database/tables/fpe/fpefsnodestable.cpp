/*
 * Writes a node's attributes through one shared routine, which binds them in a fixed order to
 * whichever statement it is given. The plain insert and the update run often enough to keep
 * prepared statements, while the ignoring insert and the delete prepare theirs on each call. Rows
 * are found by inode.
 */
#include "tarnel/database/tables/fpe/fpefsnodestable.h"

#include "tarnel/database/sqlite.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

namespace {

// SQLite integers are signed 64-bit, so the bits are kept and values from 2^63 up are stored as
// negative numbers; 2^63 itself becomes the smallest one.
std::int64_t asInteger(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Both texts take the same ten parameters in the same order, with the inode last to fit the WHERE
// of the update. A new column has to go into both, into insertOrIgnore and into write at the same
// position.
FpeFSNodesTable::FpeFSNodesTable(io::sqlite::db& connection)
    : db_(connection),
      insert_(db_,
              "INSERT INTO fpefsnodes (syncAnchor, contentVersion, metadataVersion, isPackageNode, "
              "isLastContentChangeRemote, isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, "
              "uploadingError, inodeId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      update_(
          db_,
          "UPDATE fpefsnodes SET syncAnchor=?, contentVersion=?, metadataVersion=?, isPackageNode=?, "
          "isLastContentChangeRemote=?, isLastRenameOrMoveRemote=?, isExtensionHidden=?, isSymlinkNode=?, "
          "uploadingError=? WHERE inodeId=?") {}

void FpeFSNodesTable::write(io::sqlite::stmt& statement, const MacFSNode& node) {
  auto binder = statement.bind();
  binder.int64(1, asInteger(node.getSyncAnchor()))
      .int64(2, asInteger(node.getContentVersion()))
      .int64(3, asInteger(node.getMetadataVersion()))
      .int32(4, node.getIsPackageNode() ? 1 : 0);
  // Folders leave the content flag unbound, so it stays NULL.
  if (node.isFile()) {
    // The cast holds only for files, which the check above ensures.
    binder.int32(5, static_cast<const MacFSFile&>(node).getIsLastContentChangeRemote() ? 1 : 0);
  }
  binder.int32(6, node.getIsLastRenameOrMoveRemote() ? 1 : 0)
      .int32(7, node.getIsExtensionHidden() ? 1 : 0)
      .int32(8, node.getIsSymlinkNode() ? 1 : 0)
      .int32(9, static_cast<std::int32_t>(node.getUploadingErrorReason()))
      .int64(10, node.getInodeId().toIpc());
  statement.step();
}

void FpeFSNodesTable::insert(const MacFSNode& node) {
  write(*insert_.use(), node);
}

// A row that already exists for the inode keeps its old values; use update to change them.
void FpeFSNodesTable::insertOrIgnore(const MacFSNode& node) {
  io::sqlite::stmt statement(
      db_,
      "INSERT OR IGNORE INTO fpefsnodes (syncAnchor, contentVersion, metadataVersion, isPackageNode, "
      "isLastContentChangeRemote, isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, "
      "uploadingError, "
      "inodeId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  write(statement, node);
}

void FpeFSNodesTable::update(const MacFSNode& node) {
  write(*update_.use(), node);
}

void FpeFSNodesTable::remove(const MacFSNode& node) {
  io::sqlite::stmt statement(db_, "DELETE FROM fpefsnodes WHERE inodeId=?");
  statement.bind().int64(1, node.getInodeId().toIpc());
  statement.step();
}

}  // namespace kiv
