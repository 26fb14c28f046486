// Sets a node's times, mutability and hidden flag inside a unit of work, from the sync
// application's record or one attribute at a time; unless the unit commits, the old values
// come back. Also the static setters for changes that need no undo.
#pragma once

#include <memory>
#include <optional>

#include "nodemetadata_types.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held. Holds one node: a change of another node before commit throws
// FileTreeManagerTxAlreadySetException, changing nothing; further changes of the same node
// keep the values saved before the first one.
class BaseFileTreeManagerSetFSNodeMetadataTx : public Transaction {
 public:
  BaseFileTreeManagerSetFSNodeMetadataTx() = default;
  ~BaseFileTreeManagerSetFSNodeMetadataTx() override;

  // Each saves the node's values first, then changes. setFileMetadata applies this class's
  // setFileMetadataNoTx (never the package flag).
  void setFileMetadata(const std::shared_ptr<MacFSFile>& file, const NodeMetadata& metadata);
  void setMutability(const std::shared_ptr<MacFSFile>& file, bool isMutable);
  void setFSHidden(const FSNodePtr& node, bool hidden);
  void commit() noexcept override;

  // The record's times are whole seconds since the epoch. Creation time from createdAtTimestamp;
  // modification, access and flush time from modifiedAtTimestamp; mutability from !isLocked;
  // the hidden flag only when the record carries isHidden.
  static void setFileMetadataNoTx(const std::shared_ptr<MacFSFile>& file, const NodeMetadata& metadata);
  // As above without flush time and mutability.
  static void setFolderMetadataNoTx(const std::shared_ptr<MacFSFolder>& folder, const NodeMetadata& metadata);
  // The flush time applies to files only; the hidden flag only when given.
  static void updateFSNode(MacFSNode& node, FSTimePoint created, FSTimePoint modified, FSTimePoint accessed,
                           FSTimePoint flush, bool isMutable, std::optional<bool> hidden);

 protected:
  void saveOldValues(const FSNodePtr& node);
  void setMetaDataNode(FSNodePtr node);

 private:
  FSNodePtr node_;
  // Only createdAtTimestamp, modifiedAtTimestamp, isLocked and isHidden are used.
  NodeMetadata oldValues_;
  FSTimePoint oldAccessedAt_{};
  FSTimePoint oldFlushedAt_{};
};

}  // namespace kiv
