// One pass over the folders in order of last use, oldest first, that reports the folders the
// sync application may prune: those unused since the inactive threshold always, and those
// unused since the active threshold while the tree holds more nodes than it may keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "sync_enums.h"
#include "tarnel/database/tables/inodeidresultiterator.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileTreeManager;
class MacFSFolder;

struct PruningCandidate {
  InodeId inodeId;
  PruneFolderReason::type reason;

  bool operator==(const PruningCandidate&) const = default;
};

// The summary of one folder's subtree; any flag keeps the folder and its ancestors unreported.
struct PruneFolderInfo {
  bool hasDetachedFolder = false;
  // A fetch or prefetch is outstanding.
  bool hasFetchRequested = false;
  // Nodes covered by the folders reported in this subtree.
  std::uint64_t nodeCount = 0;
  bool hasMarkedForOffline = false;
  bool isExcludedByPruner = false;
};

// Candidates arrive bottom-up: children before their parent, and a parent only when nothing
// beneath it is flagged. Runs with the engine-wide mutex held; the manager and the iterator
// must outlive the detector. One object serves one pass.
class PruningCandidateDetector : public NonCopyable {
 public:
  // Ends a pass early when the candidate callback answers false; never leaves run().
  KIV_DECLARE_EXCEPTION(PruningCandidatesDetectionInterruption, BaseException);

  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
  // False ends the pass.
  using CandidateCallback = std::function<bool(const PruningCandidate&)>;
  // May set flags (isExcludedByPruner) before the folder is judged; may be empty.
  using FolderInfoCallback = std::function<void(const MacFSFolder&, PruneFolderInfo&)>;

  // `folders`: the folders not used since `activeThreshold`, least recently used first
  // (BaseDatabase::getFoldersWithOlderLastUsedTime).
  PruningCandidateDetector(FileTreeManager& fileTreeManager, InodeIdResultIterator& folders,
                           TimePoint inactiveThreshold, TimePoint activeThreshold, std::uint64_t maxNodes,
                           CandidateCallback onCandidate, FolderInfoCallback onFolderInfo);

  // Returns normally also when the candidate callback ended the pass. A listed inode that the
  // tree does not hold as a folder fails the pass with the tree's look-up error.
  void run();
  // Folders judged so far in the pass.
  std::size_t getProcessedFoldersCount() const { return visited_.size(); }

 private:
  void traversePruningCandidates();
  PruneFolderInfo traverseFolderForPrunableCandidates(const FSFolderPtr& folder,
                                                      PruneFolderReason::type reason, std::uint64_t budget);
  // Judges one folder whose children are done; throws the interruption when the candidate
  // callback ends the pass.
  void judgeFolder(const MacFSFolder& folder, PruneFolderReason::type reason, std::uint64_t budget,
                   PruneFolderInfo& info);

  FileTreeManager& fileTreeManager_;
  InodeIdResultIterator& folders_;
  const TimePoint inactiveThreshold_;
  const TimePoint activeThreshold_;
  const std::uint64_t maxNodes_;
  const CandidateCallback onCandidate_;
  const FolderInfoCallback onFolderInfo_;
  std::unordered_set<std::uint64_t> visited_;
  std::uint64_t prunedNodeCount_ = 0;
};

}  // namespace kiv
