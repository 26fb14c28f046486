/*
 * Sorts every node of the loaded tree in one walk under the engine mutex. Marked folders are
 * gathered in a list, while files are weighed one by one against their parent's mark, their cache
 * record and the data on disk, and those that pass go straight to the item tracker. The gathered
 * folders reach the handler in a single call after the walk, with the mutex still held.
 */
#include "tarnel/fpe/cache/fpe/fpecachedcontentchecker.h"

#include <map>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

FpeCachedContentChecker::FpeCachedContentChecker(FpeMarkForOfflineHandler& markForOfflineHandler,
                                                 FpeCache& cache, ItemTracker& itemTracker,
                                                 CheckableMutex& engineMutex)
    : markForOfflineHandler_(markForOfflineHandler),
      cache_(cache),
      itemTracker_(itemTracker),
      engineMutex_(engineMutex) {}

void FpeCachedContentChecker::checkAndFinalizeContentCacheState(FileTree& tree) {
  CheckableMutexLock lock(engineMutex_);
  // Built once before the walk and shared by all the on-disk checks in it.
  const PrefetchingCacheOnDiskSizeProvider onDisk(cache_.getCacheDir(), kMaxListedCacheEntries);
  std::vector<InodeId> markedFolders;
  tree.forEachNode([&](MacFSNode& node) {
    if (auto* folder = dynamic_cast<MacFSFolder*>(&node)) {
      if (folder->getMarkForOffline()) {
        markedFolders.push_back(folder->getInodeId());
      }
      return;
    }
    auto* file = dynamic_cast<MacFSFile*>(&node);
    if (!file) {
      return;
    }
    // The handler looks after the files of a marked folder.
    const FSFolderConstPtr parent = file->getParent();
    // Only the direct parent's mark counts here; a file that is itself marked inside an unmarked
    // folder is still checked below.
    if (parent && parent->getMarkForOffline()) {
      return;
    }
    // A lost record must not keep the engine from starting: the file is only left untracked.
    if (!cache_.hasCacheFile(file->getInodeId())) {
      KIV_LOG_WARNING << fmt::log(*file) << " has no cache record; its contents are not tracked";
      return;
    }
    // Dirty data is enough by itself, even when the download is partial or the data file is gone.
    // The disk is consulted only for complete files.
    if ((cache_.isCompletelyDownloaded(*file) &&
         cache_.doesCacheFileExistInTarnelCacheFolder(*file, onDisk)) ||
        cache_.hasDirtyData(*file)) {
      itemTracker_.startTracking(file->getInodeId());
    }
  });
  // This runs even when no folder is marked, with an empty list.
  markForOfflineHandler_.checkInitialMarkedForOfflineNodes({{true, markedFolders}});
}

}  // namespace kiv
