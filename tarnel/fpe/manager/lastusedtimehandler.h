// Keeps every folder's last-used time: touching a node stamps its folder and all ancestors in
// memory at once, and the changed folders reach the database together, every 60 seconds on a
// periodic thread or whenever the owner flushes.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class BaseFSFolder;
class ExitSignal;
class FileTreeManager;
class FpeDatabase;
class MacFSFolder;
class MacFSNode;
class PeriodicTaskThread;
class SystemClock;

// Every operation but the periodic task and the destructor runs with the engine-wide mutex held
// (the dirty set has no lock of its own). The database, clock, manager, mutex and exit signal
// must outlive the handler.
class LastUsedTimeHandler : public FlushUnwrittenDBChanges, public NonCopyable {
 public:
  // Starts the periodic thread "persist last used time to DB" (interval 60 s on `clock`).
  LastUsedTimeHandler(FpeDatabase& database, SystemClock& clock, FileTreeManager& fileTreeManager,
                      CheckableMutex& engineMutex, ExitSignal& exitSignal);
  // Stops the thread and writes what is still dirty, taking the engine-wide mutex itself: the
  // caller must not hold it. A failing last write is logged.
  ~LastUsedTimeHandler() override;

  // Stamps the node's folder (the node itself when it is a folder, else its parent) and every
  // ancestor with the clock's time; a time never moves back, but the folders count as changed.
  void updateLastUsedTime(MacFSNode& node);
  // One time read for the whole list.
  void updateLastUsedTime(const std::vector<FSNodePtr>& nodes);
  void updateLastUsedTime(MacFSNode& node, FSTimePoint time);
  // A new folder takes its parent's time; the ancestors are left as they are.
  void updateLastUsedTimeSameAsParentFolder(MacFSFolder& folder);

  // Writes the changed folders in one unit of work (the caller's, when one is open on the
  // thread); a folder that has gone is skipped and another failing write logged. The folders
  // count as written only when the unit commits.
  void flushDBChanges() override;
  // The periodic task: takes the engine-wide mutex and flushes.
  void persistLastUsedTimesToDatabaseWithLock();

 private:
  class RestoreDirtyFoldersTx;

  void markUsed(BaseFSFolder& folder, FSTimePoint time);

  FpeDatabase& database_;
  SystemClock& clock_;
  FileTreeManager& fileTreeManager_;
  std::unordered_set<InodeId> dirtyFolders_;
  CheckableMutex& engineMutex_;
  std::unique_ptr<PeriodicTaskThread> persistThread_;
};

}  // namespace kiv
