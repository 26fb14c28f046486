// The folder pruner's interface to the local data manager: started once the file system is
// mounted, a run marks folders unused for long as pruned and asks the sync application to
// prune them.
#pragma once

#include "tarnel/util/noncopyable.h"

namespace kiv {

class BaseFolderPruner : private NonCopyable {
 public:
  virtual ~BaseFolderPruner() = default;

  // Starts the periodic runs when pruning is enabled; otherwise returns at once.
  virtual void startFolderPruning() = 0;
  // One run, under the engine-wide mutex it takes itself.
  virtual void pruneFolders() = 0;
};

}  // namespace kiv
