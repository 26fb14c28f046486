/*
 * Walks a list of folders ordered by last use and, for each entry not yet judged, works through
 * its subtree bottom-up, handing eligible folders to a callback within a node budget. Inactive
 * entries get an unlimited budget, the others the tree's excess over its limit. Entries share two
 * pieces of state: the visited set prevents a second report of a folder, and the pruned count
 * shrinks the excess. A false answer from the callback unwinds the walk as an exception that run()
 * absorbs.
 */
#include "tarnel/fpe/manager/pruningcandidatedetector.h"

#include <limits>
#include <utility>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"

namespace kiv {

namespace {

// Covered nodes can exceed the budget, and a plain unsigned subtraction would then wrap to a huge
// value: 4 minus 6 must give 0.
std::uint64_t saturatingMinus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

bool anyFlag(const PruneFolderInfo& info) {
  return info.hasDetachedFolder || info.hasFetchRequested || info.hasMarkedForOffline ||
         info.isExcludedByPruner;
}

}  // namespace

PruningCandidateDetector::PruningCandidateDetector(FileTreeManager& fileTreeManager,
                                                   InodeIdResultIterator& folders,
                                                   TimePoint inactiveThreshold, TimePoint activeThreshold,
                                                   std::uint64_t maxNodes, CandidateCallback onCandidate,
                                                   FolderInfoCallback onFolderInfo)
    : fileTreeManager_(fileTreeManager),
      folders_(folders),
      inactiveThreshold_(inactiveThreshold),
      activeThreshold_(activeThreshold),
      maxNodes_(maxNodes),
      onCandidate_(std::move(onCandidate)),
      onFolderInfo_(std::move(onFolderInfo)) {}

void PruningCandidateDetector::run() {
  try {
    traversePruningCandidates();
  } catch (const PruningCandidatesDetectionInterruption&) {
    KIV_LOG_INFO << "Candidate detection interrupted";
  }
}

void PruningCandidateDetector::traversePruningCandidates() {
  // Read once, because covered nodes are subtracted from it below; a fresh total that already
  // lacked pruned nodes would deduct them twice.
  const std::uint64_t total = fileTreeManager_.getTotalNodes();
  for (; folders_; ++folders_) {
    const InodeId inodeId = *folders_;
    if (visited_.contains(inodeId.get())) {
      continue;
    }
    const FSFolderPtr folder = fileTreeManager_.getFolder(inodeId);
    // Taken from the tree's node, which can be newer than the time the list was ordered by.
    const FSTimePoint lastUsed = folder->getLastUsedTime();
    if (lastUsed >= activeThreshold_) {
      // The list is ordered by last use: everything after this is in use too.
      return;
    }
    PruneFolderReason::type reason;
    std::uint64_t budget;
    if (lastUsed < inactiveThreshold_) {
      reason = PruneFolderReason::INACTIVE_FOLDER;
      budget = std::numeric_limits<std::uint64_t>::max();
    } else {
      const std::uint64_t remaining = saturatingMinus(total, prunedNodeCount_);
      if (remaining <= maxNodes_) {
        return;
      }
      reason = PruneFolderReason::MSYNC_COLLECTION_SIZE_LIMIT_REACHED;
      // With 32 nodes, 12 of them covered and a limit of 18, the excess left for this entry is 2.
      // Nodes covered by inactive folders reduce it too.
      budget = remaining - maxNodes_;
    }
    prunedNodeCount_ += traverseFolderForPrunableCandidates(folder, reason, budget).nodeCount;
  }
}

PruneFolderInfo PruningCandidateDetector::traverseFolderForPrunableCandidates(const FSFolderPtr& folder,
                                                                              PruneFolderReason::type reason,
                                                                              std::uint64_t budget) {
  // Depth first with a work list instead of recursion, so that no depth of the tree can
  // exhaust the stack. A child's budget is what its earlier siblings left of the folder's.
  struct Frame {
    FSFolderPtr folder;
    std::uint64_t budget;
    std::vector<FSFolderPtr> children;
    std::size_t nextChild = 0;
    PruneFolderInfo info;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{folder, budget, folder->getChildrenFolderNodes(), 0, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.nextChild < top.children.size()) {
      FSFolderPtr child = top.children[top.nextChild++];
      // With a budget of 4 and three children holding 3 files each, the children get 4, 1 and 0,
      // so the third is not reported. This is computed before the push, which may reallocate the
      // stack and invalidate `top`.
      const std::uint64_t childBudget = saturatingMinus(top.budget, top.info.nodeCount);
      std::vector<FSFolderPtr> grandChildren = child->getChildrenFolderNodes();
      stack.push_back(Frame{std::move(child), childBudget, std::move(grandChildren), 0, {}});
      continue;
    }
    judgeFolder(*top.folder, reason, top.budget, top.info);
    // Copied because pop_back destroys the frame that `top` refers to.
    const PruneFolderInfo done = top.info;
    stack.pop_back();
    if (stack.empty()) {
      return done;
    }
    PruneFolderInfo& parent = stack.back().info;
    parent.hasDetachedFolder |= done.hasDetachedFolder;
    parent.hasFetchRequested |= done.hasFetchRequested;
    parent.hasMarkedForOffline |= done.hasMarkedForOffline;
    parent.isExcludedByPruner |= done.isExcludedByPruner;
    parent.nodeCount += done.nodeCount;
  }
}

void PruningCandidateDetector::judgeFolder(const MacFSFolder& folder, PruneFolderReason::type reason,
                                           std::uint64_t budget, PruneFolderInfo& info) {
  info.hasFetchRequested |= folder.wasFetchRequested();
  info.hasDetachedFolder |= folder.wasDetached();
  info.hasMarkedForOffline |= folder.getMarkForOffline();
  if (onFolderInfo_) {
    onFolderInfo_(folder, info);
  }
  const std::uint64_t inode = folder.getInodeId().get();
  // A folder judged under an earlier entry is walked again for its flags but adds no nodes. The
  // budget is checked before the folder's own children are added, so the last report may
  // overshoot: 9 is below 10, and 3 more make 12.
  if (!anyFlag(info) && !visited_.contains(inode) && info.nodeCount < budget) {
    // An empty callback is a programming error: calling it throws std::bad_function_call.
    const bool goOn = onCandidate_(PruningCandidate{folder.getInodeId(), reason});
    // Counted and marked before the throw, so that the folder that ended the pass is included in
    // the processed count.
    info.nodeCount += folder.getChildrenCount();
    visited_.insert(inode);
    if (!goOn) {
      KIV_THROW(PruningCandidatesDetectionInterruption());
    }
    return;
  }
  // Folders that were kept are marked too, so their own later list entries are skipped.
  visited_.insert(inode);
}

}  // namespace kiv
