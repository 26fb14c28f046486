// Change records that set one flag of a node when made and put the old value back unless the
// unit of work commits: symbolic link, package, conflict copy, last content change and last
// rename or move made remotely.
#pragma once

#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; the node must outlive the record.
template <class Node, bool (Node::*Get)() const, void (Node::*Set)(bool)>
class NodeFlagTx : public Transaction {
 public:
  NodeFlagTx(Node& node, bool value) : node_(node), oldValue_((node.*Get)()) { (node_.*Set)(value); }
  ~NodeFlagTx() override {
    if (!committed_) {
      (node_.*Set)(oldValue_);
    }
  }
  void commit() noexcept override { committed_ = true; }

 private:
  Node& node_;
  bool oldValue_;
  bool committed_ = false;
};

class SetIsSymlinkNodeTx
    : public NodeFlagTx<MacFSNode, &MacFSNode::getIsSymlinkNode, &MacFSNode::setIsSymlinkNode> {
 public:
  SetIsSymlinkNodeTx(MacFSFile& file, bool value) : NodeFlagTx(file, value) {}
};

class SetIsPackageNodeTx
    : public NodeFlagTx<MacFSNode, &MacFSNode::getIsPackageNode, &MacFSNode::setIsPackageNode> {
 public:
  SetIsPackageNodeTx(MacFSFile& file, bool value) : NodeFlagTx(file, value) {}
};

class SetConflictCopyTx
    : public NodeFlagTx<BaseFSFile, &BaseFSFile::isConflictCopy, &BaseFSFile::setConflictCopy> {
 public:
  SetConflictCopyTx(MacFSFile& file, bool value) : NodeFlagTx(file, value) {}
};

class SetIsLastContentChangeRemoteTx : public NodeFlagTx<MacFSFile, &MacFSFile::getIsLastContentChangeRemote,
                                                         &MacFSFile::setIsLastContentChangeRemote> {
 public:
  SetIsLastContentChangeRemoteTx(MacFSFile& file, bool value) : NodeFlagTx(file, value) {}
};

// For files and folders alike.
class SetIsLastRenameOrMoveRemoteTx : public NodeFlagTx<MacFSNode, &MacFSNode::getIsLastRenameOrMoveRemote,
                                                        &MacFSNode::setIsLastRenameOrMoveRemote> {
 public:
  SetIsLastRenameOrMoveRemoteTx(MacFSNode& node, bool value) : NodeFlagTx(node, value) {}
};

}  // namespace kiv
