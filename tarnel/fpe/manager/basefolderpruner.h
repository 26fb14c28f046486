// The folder pruner: started once the file system is mounted, a run marks folders unused for
// long as pruned and asks the sync application to prune them.
#pragma once

#include <memory>
#include <vector>

#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/pruningcandidatedetector.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class ExitSignal;
class FileTreeManager;
class FpeDataModificationHandler;
class FpeDatabase;
class IpcSender;
class LastUsedTimeHandler;
class PeriodicTaskThread;
class SystemClock;

// startFolderPruning and stop run on the engine's start-up and shutdown paths, without the
// engine-wide mutex; pruneFolders takes it for the whole run, and findPruningCandidates and
// pruneFolder expect it held. Calls to the sync application are only queued. Every reference
// must outlive the pruner. A subclass stops the thread in its own destructor, since runs call
// back through the virtual table.
class BaseFolderPruner : private NonCopyable {
 public:
  BaseFolderPruner(IpcSender& ipcSender, FpeDatabase& database, SystemClock& clock,
                   LastUsedTimeHandler& lastUsedTimeHandler, FileTreeManager& fileTreeManager,
                   FpeDataModificationHandler& dataModificationHandler, CheckableMutex& engineMutex,
                   ExitSignal& exitSignal, const FolderPrunerConfiguration& configuration);
  virtual ~BaseFolderPruner();

  // Without `enabled` returns at once. Otherwise starts the periodic thread "folder pruner",
  // whose first run comes one run interval later; a second call replaces the thread.
  virtual void startFolderPruning();
  // One run. Errors of the database, the tree or the detection leave it (the periodic thread
  // handles them).
  virtual void pruneFolders();
  // Stops the periodic thread, if there is one.
  void stop();

  // The folders to prune, in the order to prune them; detection stops once their children
  // reach the per-run limit, the folder that reached it included.
  std::vector<PruningCandidate> findPruningCandidates();
  // A fetched folder becomes pruned (stored without an event); the sync application is asked to
  // prune a folder that has children.
  void pruneFolder(const PruningCandidate& candidate);

 protected:
  // Lets a front end keep a folder by setting flags in `info`; the base keeps none.
  virtual void checkFolderForPrunability(const FSFolderPtr& folder, PruneFolderInfo& info);

 private:
  CheckableMutex& engineMutex_;
  FileTreeManager& fileTreeManager_;
  IpcSender& ipcSender_;
  FpeDatabase& database_;
  SystemClock& clock_;
  LastUsedTimeHandler& lastUsedTimeHandler_;
  FpeDataModificationHandler& dataModificationHandler_;
  ExitSignal& exitSignal_;
  const FolderPrunerConfiguration configuration_;
  std::unique_ptr<PeriodicTaskThread> thread_;
};

}  // namespace kiv
