// Deletes a node from the tree inside a unit of work; unless the unit commits, the node comes
// back under its former folder.
#pragma once

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FileTreeManager;

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; `manager` must outlive it. Holds one node: a second deletion before commit throws
// FileTreeManagerTxAlreadySetException, changing nothing.
class FileTreeManagerDeleteTx : public Transaction {
 public:
  explicit FileTreeManagerDeleteTx(FileTreeManager& manager) : manager_(manager) {}
  ~FileTreeManagerDeleteTx() override;

  // The node leaves the map and its folder and is marked deleted; its descendants stay linked
  // to it. A node without a parent (the root, a deleted node) is refused with
  // NodeNotFoundException before anything changes.
  void deleteNode(const FSNodePtr& node);
  void commit() noexcept override;

 private:
  FileTreeManager& manager_;
  FSNodePtr deletedNode_;
  FSFolderPtr parent_;
};

}  // namespace kiv
