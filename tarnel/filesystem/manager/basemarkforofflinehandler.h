// The mark-for-offline handler as its change records see it: the marking pass over a node, and
// what a committed marking tells the sync application and queues for the downloads.
#pragma once

#include <vector>

#include "tarnel/util/inodeid.h"
#include "tarnel/util/noncopyable.h"

namespace kiv {

class IsMarkedForOffline;
class MacFSNode;

// Every operation runs with the engine-wide mutex held. `isMarkedForOffline` must outlive the
// handler.
class BaseMarkForOfflineHandler : private NonCopyable {
 public:
  // One node a marking pass touched, with its mark before the pass.
  struct MarkForOfflineResult {
    MacFSNode* node;
    bool previousMark;
  };

  explicit BaseMarkForOfflineHandler(IsMarkedForOffline& isMarkedForOffline)
      : isMarkedForOffline_(isMarkedForOffline) {}
  virtual ~BaseMarkForOfflineHandler() = default;

  // Sets `mark` on the node (a folder with its whole subtree), writes the rows and appends each
  // node touched to `results`, a folder before its children.
  virtual void markForOfflineImpl(MacFSNode& node, bool mark, std::vector<MarkForOfflineResult>& results) = 0;
  // Tells the sync application of a syncable node's new mark. Only queues; never throws.
  virtual void notifyMarkForOffline(const MacFSNode& node, bool mark) = 0;
  // Queues the nodes for (un)marking work on the handler's own thread. Only queues; never throws.
  virtual void queueNodesForProcessing(const std::vector<InodeId>& inodes, bool mark) = 0;

  const IsMarkedForOffline& isMarkedForOffline() const { return isMarkedForOffline_; }

 private:
  IsMarkedForOffline& isMarkedForOffline_;
};

}  // namespace kiv
