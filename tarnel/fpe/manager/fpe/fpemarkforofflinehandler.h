// The File Provider mark-for-offline handler: how one node is marked (online documents never
// are), which files a queued node stands for, and what a marked file needs: nothing when the
// system holds it, a read by the system of contents the engine has, or a download. Every
// marking change is announced to the system through the working set.
#pragma once

#include <vector>

#include "tarnel/fpe/manager/basemarkforofflinehandler.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

class FpeDataModificationHandler;
class ItemTracker;
class WorkingSetChangeTracker;

// A node to be marked is neither a file nor a folder; carries its local path and inode.
KIV_DECLARE_EXCEPTION(UnsupportedTypeException, BaseException);

// As its base. Files met before the system's materialized set is known are not downloaded but
// deferred: recheckMarkedForOfflineAfterTrackerReady queues the marked nodes again once it is.
class FpeMarkForOfflineHandler : public BaseMarkForOfflineHandler {
 public:
  FpeMarkForOfflineHandler(FpeDatabase& database, FileTreeManager& fileTreeManager,
                           FolderFetcher& folderFetcher, Downloader& downloader, FpeCache& cache,
                           BackgroundCache& backgroundCache, IpcSender& ipcSender,
                           CheckableMutex& engineMutex, ExitSignal& exitSignal,
                           IsMarkedForOffline& isMarkedForOffline,
                           FpeDataModificationHandler& dataModificationHandler,
                           WorkingSetChangeTracker& workingSetChangeTracker, ItemTracker& mfoItemTracker);
  ~FpeMarkForOfflineHandler() override;

  // Unchanged when "mfoEnabled" already has the value; otherwise as the base, then every folder
  // (and, when switching off, every file) is announced again. The caller has a unit of work open.
  void enableMarkForOffline(bool enable) override;
  // Marked folders, and marked files too when "singleFileMFOEnabled" is set.
  std::vector<InodeId> recheckMarkedForOffline() override;
  // Depth first, a folder before its children; every node is recorded even when its mark
  // already has the value.
  void markForOfflineImpl(MacFSNode& node, bool mark, std::vector<MarkForOfflineResult>& results) override;
  void startMFODownloadForFileIfRequired(InodeId inodeId, DownloadReason::type reason,
                                         CheckableMutexLock& lock) override;
  // A marked file itself, or the marked direct child files of a marked folder.
  std::vector<InodeId> processMarkForOfflineForNode(InodeId inodeId) override;
  // Cancels the downloads of an unmarked file, or of the unmarked direct child files of an
  // unmarked folder.
  void processUnMarkForOfflineForNode(InodeId inodeId) override;

  // Marks or unmarks a file, or a folder with its subtree, in a unit of work of its own, and
  // announces the change. Throws UnsupportedTypeException, changing nothing, for other nodes.
  void markForOffline(MacFSNode& node, bool mark);
  // Called once the system's materialized set is first known.
  void recheckMarkedForOfflineAfterTrackerReady();
  // Bumps the sync anchor of the node and of its subfolders and records their working-set
  // changes (and those of the child files when `includeChildFiles`).
  void updateWorkingSet(MacFSNode& node, bool includeChildFiles);

 private:
  void recordWorkingSetChange(MacFSNode& node);

  FpeDataModificationHandler& dataModificationHandler_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  ItemTracker& mfoItemTracker_;
  bool deferred_ = false;
};

}  // namespace kiv
