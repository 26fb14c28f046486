#include "tarnel/fpe/manager/markforofflinenodetx.h"

#include "shared/logging/log.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {
namespace {

void setMark(MacFSNode& node, bool mark) {
  if (auto* file = dynamic_cast<MacFSFile*>(&node)) {
    file->setMarkForOffline(mark);
  } else if (auto* folder = dynamic_cast<MacFSFolder*>(&node)) {
    folder->setMarkForOffline(mark);
  }
}

bool parentIsMarked(const BaseMarkForOfflineHandler& handler, const MacFSNode& node) {
  FSFolderConstPtr parent = node.getParent();
  return parent && handler.isMarkedForOffline()(*parent);
}

}  // namespace

// The rows the pass wrote go back with the unit's database transaction; only the flags are ours.
MarkForOfflineNodeTx::~MarkForOfflineNodeTx() {
  if (!active_) {
    return;
  }
  for (const auto& result : results_) {
    setMark(*result.node, result.previousMark);
  }
}

void MarkForOfflineNodeTx::markForOffline(MacFSNode& node, bool mark) {
  active_ = true;
  mark_ = mark;
  handler_.markForOfflineImpl(node, mark, results_);
}

void MarkForOfflineNodeTx::handleCreation(MacFSNode& node) {
  auto& created = TransactionsOnThread::add<MarkForOfflineNodeTx>(handler_);
  if (parentIsMarked(handler_, node)) {
    created.markForOffline(node, true);
  }
}

void MarkForOfflineNodeTx::handleCreationOrUpdate(MacFSFolder& folder) {
  if (parentIsMarked(handler_, folder)) {
    markForOffline(folder, true);
  }
}

void MarkForOfflineNodeTx::commit() noexcept {
  if (!active_ || results_.empty()) {
    return;
  }
  try {
    std::vector<InodeId> inodes;
    inodes.reserve(results_.size());
    for (const auto& result : results_) {
      handler_.notifyMarkForOffline(*result.node, mark_);
      inodes.push_back(result.node->getInodeId());
    }
    handler_.queueNodesForProcessing(inodes, mark_);
  } catch (...) {
    // The marks are in the database already; what was not queued is found again by the next
    // re-check of the marked nodes.
    KIV_LOG_ERROR << "Could not queue the marked-for-offline nodes: " << currentExceptionDiagnosticInformation();
  }
  results_.clear();
  active_ = false;
}

}  // namespace kiv
