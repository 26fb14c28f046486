// Applies a marking pass inside a unit of work: unless the unit commits, every touched node gets
// its old mark back; on commit the sync application is told and the nodes are queued.
#pragma once

#include <vector>

#include "tarnel/fpe/manager/basemarkforofflinehandler.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class MacFSFolder;
class MacFSNode;

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; the handler and the touched nodes must outlive it.
class MarkForOfflineNodeTx : public Transaction {
 public:
  explicit MarkForOfflineNodeTx(BaseMarkForOfflineHandler& handler) : handler_(handler) {}
  ~MarkForOfflineNodeTx() override;

  void markForOffline(MacFSNode& node, bool mark);
  // A node just created (or moved) under a marked folder is marked too, through a further record
  // added to the unit of work; this record is left alone.
  void handleCreation(MacFSNode& node);
  // A folder created or updated under a marked folder is marked with its subtree, in this record.
  void handleCreationOrUpdate(MacFSFolder& folder);
  void commit() noexcept override;

 private:
  std::vector<BaseMarkForOfflineHandler::MarkForOfflineResult> results_;
  BaseMarkForOfflineHandler& handler_;
  bool active_ = false;
  bool mark_ = false;
};

// Picked by the kind of node the caller handles; they behave alike.
class MarkForOfflineFolderTx : public MarkForOfflineNodeTx {
 public:
  using MarkForOfflineNodeTx::MarkForOfflineNodeTx;
};

class MarkForOfflineFileTx : public MarkForOfflineNodeTx {
 public:
  using MarkForOfflineNodeTx::MarkForOfflineNodeTx;
};

}  // namespace kiv
