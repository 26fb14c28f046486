// The start-up pass over the loaded tree and cache: files with local contents go to the item
// tracker, folders marked for offline use to the mark-for-offline handler.
#pragma once

#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileTree;
class FpeCache;
class FpeMarkForOfflineHandler;
class ItemTracker;

// Takes the engine-wide mutex itself, for the whole pass. Every reference must outlive it.
class FpeCachedContentChecker : private NonCopyable {
 public:
  // Cache folders listed beyond this many entries count as absent.
  static constexpr unsigned long kMaxListedCacheEntries = 100000;

  FpeCachedContentChecker(FpeMarkForOfflineHandler& markForOfflineHandler, FpeCache& cache,
                          ItemTracker& itemTracker, CheckableMutex& engineMutex);

  // Tracks each file outside a marked folder whose contents are complete with their data file
  // on disk, or dirty; then queues the marked folders for marking. A file without a cache
  // record is logged and skipped.
  void checkAndFinalizeContentCacheState(FileTree& tree);

 private:
  FpeMarkForOfflineHandler& markForOfflineHandler_;
  FpeCache& cache_;
  ItemTracker& itemTracker_;
  CheckableMutex& engineMutex_;
};

}  // namespace kiv
