// Keeps the contents of items marked for offline use downloaded: queues the nodes whose mark
// changed, works the queues off on its own thread, asks for or cancels their downloads, tells
// the sync application of new marks and reports the marking statistics.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "shared_enums.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class BackgroundCache;
class Downloader;
class ExitSignal;
class FileTreeManager;
class FolderFetcher;
class FpeCache;
class FpeDatabase;
class IpcSender;
class IsMarkedForOffline;
class MacFSFile;
class MacFSFolder;
class MacFSNode;
class PeriodicTaskThread;

// Every public operation expects the caller to hold the engine-wide mutex, except
// startPeriodicMFOMetricsThread, which takes it itself. The queue processing runs on the
// "MarkForOffline" executor, one task at a time in the order queued, with the mutex held
// except while the cache waits for the materialized set. A subclass stops the processing
// (stopProcessing) first thing in its destructor, since the tasks call its operations. Every
// reference must outlive the handler; the handler is destroyed without the mutex held.
class BaseMarkForOfflineHandler : private NonCopyable {
 public:
  // One node a marking pass touched, with its mark before the pass.
  struct MarkForOfflineResult {
    MacFSNode* node;
    bool previousMark;
  };

  BaseMarkForOfflineHandler(FpeDatabase& database, FileTreeManager& fileTreeManager,
                            FolderFetcher& folderFetcher, Downloader& downloader, FpeCache& cache,
                            BackgroundCache& backgroundCache, IpcSender& ipcSender,
                            CheckableMutex& engineMutex, ExitSignal& exitSignal,
                            IsMarkedForOffline& isMarkedForOffline);
  virtual ~BaseMarkForOfflineHandler();

  // Writes "mfoEnabled"; switching off unmarks the whole tree and queues it.
  virtual void enableMarkForOffline(bool enable);
  // The inodes currently marked: every marked folder.
  virtual std::vector<InodeId> recheckMarkedForOffline();
  // Sets `mark` on the node (a folder with its whole subtree), writes the rows and appends each
  // node touched to `results`, a folder before its children.
  virtual void markForOfflineImpl(MacFSNode& node, bool mark, std::vector<MarkForOfflineResult>& results) = 0;
  // Makes sure a marked file's contents become local; runs with `lock` held.
  virtual void startMFODownloadForFileIfRequired(InodeId inodeId, DownloadReason::type reason,
                                                 CheckableMutexLock& lock) = 0;
  // The files the queued node stands for. Unknown inodes throw NodeNotFoundException.
  virtual std::vector<InodeId> processMarkForOfflineForNode(InodeId inodeId);
  // Cancels the downloads the queued node no longer needs.
  virtual void processUnMarkForOfflineForNode(InodeId inodeId);

  // Tells the sync application of a syncable node's new mark. Only queues; never throws.
  virtual void notifyMarkForOffline(const MacFSNode& node, bool mark);
  // Queues the nodes for (un)marking work on the handler's own thread: an inode keeps its place
  // in the target queue and leaves the other one. Schedules one run even for an empty list, and
  // after an unmarking run an eviction check of the cache. Only queues; never throws.
  virtual void queueNodesForProcessing(const std::vector<InodeId>& inodes, bool mark);

  // The start-up lists: the entry false (unmarking) is queued before the entry true.
  void checkInitialMarkedForOfflineNodes(const std::map<bool, std::vector<InodeId>>& initial);
  // Processes everything marked again and asks the sync application to retry the downloads
  // that failed while offline.
  void recheckMarkedForOfflineAfterReturningOnline();
  // Marks or unmarks a folder's subtree in a unit of work of its own, committed here.
  void markForOffline(MacFSFolder& folder, bool mark);
  // Drops the file's mark-for-offline download reasons and its background-cache copy.
  void cancelDownload(const MacFSFile& file);
  // Starts the "MFO Metrics" thread with a first run at once; a second call does nothing.
  void startPeriodicMFOMetricsThread(std::chrono::seconds interval);

  const IsMarkedForOffline& isMarkedForOffline() const { return isMarkedForOffline_; }

 protected:
  // The preference that holds whether marking for offline is enabled.
  static constexpr char kMfoEnabledKey[] = "mfoEnabled";

  // Stops the executor and the metrics thread, waiting for a running task; the queues keep
  // their contents. Never with the engine-wide mutex held.
  void stopProcessing();

  FpeDatabase& database_;
  ExitSignal& exitSignal_;
  FileTreeManager& fileTreeManager_;
  FolderFetcher& folderFetcher_;
  Downloader& downloader_;
  FpeCache& cache_;
  BackgroundCache& backgroundCache_;
  IpcSender& ipcSender_;
  CheckableMutex& engineMutex_;
  IsMarkedForOffline& isMarkedForOffline_;

 private:
  // Insertion order with a quick look-up; each inode at most once.
  class InodeQueue {
   public:
    bool contains(InodeId inodeId) const { return positions_.count(inodeId) != 0; }
    void pushBackIfAbsent(InodeId inodeId);
    void remove(InodeId inodeId);
    void clear();
    std::size_t size() const { return order_.size(); }
    const std::list<InodeId>& items() const { return order_; }

   private:
    std::list<InodeId> order_;
    std::unordered_map<InodeId, std::list<InodeId>::iterator> positions_;
  };

  void processMarkForOfflineNodes();
  void processUnMarkForOfflineNodes();
  void triggerCacheEviction(bool mark);
  void sendMFOMetrics();

  InodeQueue markQueue_;
  InodeQueue unmarkQueue_;
  std::unique_ptr<PeriodicTaskThread> metricsThread_;
  TaskExecutor executor_;
};

}  // namespace kiv
