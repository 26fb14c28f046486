// The engine's composition root: owns every long-lived manager, builds them in one fixed order
// at start-up, waits for the sync application, mounts the drive and tears everything down in
// reverse.
#pragma once

#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/corecache.h"
#include "tarnel/fpe/manager/flushunwrittendbchanges.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel_types.h"

namespace kiv {

class AppOptions;
class AppParams;
class BackgroundCache;
class BaseEngineIpcReceiver;
class BaseFolderPruner;
class CacheFileDependencies;
class DBMismatchChecker;
class DBMismatchCheckerUtil;
class DeleteTombstoneManager;
class DiskUtils;
class Downloader;
class EnumerationHandler;
class EnumerationPagingTracker;
class EnumeratorTracker;
class EvictionTrackerMonitor;
class ExitSignal;
class FileTreeManager;
class FolderFetcher;
class FPEProcessManager;
class FpeCache;
class FpeCachedContentChecker;
class FpeDataModificationHandler;
class FpeDomainBase;
class FpeDomainStatusChecker;
class FpeFleFactory;
class FpeFleSender;
class FpeIpcManager;
class FpeIpcReceiver;
class FpeLocalDataManager;
class FpeMarkForOfflineHandler;
class FpeReuploadedItemsTracker;
class FpeSenderImpl;
class FpeShieldDisabledDownloadsTracker;
class FpeUtils;
class IpcManager;
class IpcSender;
class IsMarkedForOffline;
class ItemTracker;
class ItemTrackerMonitor;
class LastUsedTimeHandler;
class MacFpeDrive;
class MacFpeNotifier;
class PeriodicTaskThread;
class ProcessAggregator;
class ProcessWatcherBase;
class RandomNumWrapper;
class ReimportTracker;
class StatWrapperInterface;
class SystemClock;
class WorkingSetChangeTracker;
struct CachePolicyOptions;
struct FolderPrunerConfiguration;
struct FpeDeserializedData;
struct MacCounterMaintainer;

// Built and driven on the main thread: constructor, prepare() once, then run() once when
// prepare() returned true. flushDBChanges() may come from any thread that holds the engine
// mutex. Members are destroyed in the reverse of their declaration order, so the database
// closes after every manager that uses it and the trackers after every thread that reads
// them, except the two IPC managers: they stop serving and join their server threads before
// any other manager goes. The runner fires the exit signal
// before it destroys the application, so every worker has been asked to stop by then, and a
// call that arrives meanwhile is refused.
class BaseApplication : public FlushUnwrittenDBChanges, private NonCopyable {
 public:
  // Looks for the domain (see isDomainDetected) and opens, checks and migrates the database.
  // Throws FailedToGetFpeDomainException when the domain cannot be looked up, and the
  // database's open, integrity and migration errors.
  BaseApplication(CheckableMutex& engineLock, const AppOptions& options, const AppParams& params,
                  ExitSignal& exitSignal, SystemClock& clock, IpcSender& ipcSender,
                  ProcessAggregator& aggregator, DiskUtils& diskUtils);
  ~BaseApplication() override;

  // Builds every manager. `processManager` may be empty; `standalone` decides only whether
  // the root folder is marked fetched. In a normal run it serves the sync application and
  // waits, without a time-out, for its engineReady or for the exit signal: false when the
  // exit signal won, true when the engine may run. Throws whatever a step throws, among
  // them DatabaseInconsistencyException.
  bool prepare(const std::shared_ptr<FPEProcessManager>& processManager, bool standalone);

  // Mounts the drive and blocks until the engine is to exit; fires the exit signal with
  // "Drive unmounted" on the way out. A failing mount throws before that.
  virtual void run();

  // Writes the batched node and last-used changes; does nothing for a handler not built
  // yet. The caller holds the engine mutex.
  void flushDBChanges() override;

  // Compares the database's stored "databaseId" with the option and stores it when none is
  // stored. Takes the engine mutex. Throws DatabaseInconsistencyException when they differ.
  static void checkDatabaseConsistency(const AppOptions& options, FpeDatabase& database,
                                       CheckableMutex& lock);

  // Whether a domain with the product's name is registered: at most three look-ups of
  // 90,000 ms with a 10,000 ms pause after each failed one. After the third failure fires
  // the exit signal ("GetDomain timed out") and throws FailedToGetFpeDomainException.
  static bool isDomainDetected(std::shared_ptr<FpeDomainBase> domain, const AppOptions& options,
                               SystemClock& clock, ExitSignal& exitSignal);

  // The user name of the run: engineReady's, or the standalone placeholder.
  const std::string& getUserName() const { return userName_; }

  // The user name of a standalone run.
  static constexpr char kStandaloneUserName[] = "standalone@kiv.invalid";

 protected:
  // The hooks, each called once at a fixed point of prepare() or run().
  virtual void createProcessWatcher() = 0;
  virtual void createFileDescriptorManager() = 0;
  virtual std::shared_ptr<CacheFileDependencies> createCacheFileDependencies() = 0;
  virtual void createCache(const CachePolicyOptions& policyOptions,
                           std::shared_ptr<CacheFileDependencies> dependencies,
                           InodeIdToCacheFileMap& cacheFiles) = 0;
  virtual void createChangeTrackers(const FpeDeserializedData& data);
  virtual void createDataModificationHandler(const FpeDeserializedData& data) = 0;
  virtual void createLocalDataManager(const FolderPrunerConfiguration& configuration) = 0;
  virtual void createMarkForOfflineHandler() = 0;
  virtual void createCachedContentChecker() = 0;
  virtual void prepareDriveAndIpcReceiver(const FpeDeserializedData& data) = 0;
  virtual void platformSpecificPrePrepare();
  virtual void platformSpecificPostPrepare();
  virtual bool isFolderPruningEnabled();
  // Runs with the engine mutex held, on the thread that reports the mount.
  virtual void afterDriveMount();

  // The readiness handshake: the first call to the sync application, its process watched,
  // then the wait for engineReady or the exit signal. False when the exit signal won.
  bool setUpEngineIPC();
  // Resends the events an earlier run stored, in order.
  void sendFles(const std::vector<FileLevelEvent>& fles);

  std::shared_ptr<MacCounterMaintainer> counters_;
  CheckableMutex& engineLock_;
  const AppOptions& options_;
  const AppParams& params_;
  ExitSignal& exitSignal_;
  SystemClock& clock_;
  std::shared_ptr<BaseFolderPruner> folderPruner_;
  std::shared_ptr<FpeDomainBase> domain_;
  bool freshInstallAllowed_;
  FpeDatabase database_;
  DiskUtils& diskUtils_;
  IpcSender& ipcSender_;
  ProcessAggregator& aggregator_;
  CacheFreeSpaceCheckerForwarder freeSpaceForwarder_;
  boost::promise<AppInfo> engineReadyPromise_;
  std::shared_ptr<boost::promise<void>> exitPromise_;
  std::unique_ptr<ProcessWatcherBase> processWatcher_;
  std::unique_ptr<Downloader> downloader_;
  std::unique_ptr<FileTreeManager> fileTreeManager_;
  std::unique_ptr<IsMarkedForOffline> isMarkedForOffline_;
  std::unique_ptr<BackgroundCache> backgroundCache_;
  std::unique_ptr<ItemTracker> mfoItemTracker_;
  std::unique_ptr<ItemTracker> evictionItemTracker_;
  std::unique_ptr<EnumeratorTracker> enumeratorTracker_;
  std::unique_ptr<RandomNumWrapper> randomNumWrapper_;
  std::unique_ptr<DBMismatchCheckerUtil> dbMismatchCheckerUtil_;
  // Declared before the cache, whose eviction thread calls it until the cache is gone.
  std::shared_ptr<StatWrapperInterface> statWrapper_;
  std::unique_ptr<FpeCache> cache_;
  std::unique_ptr<FpeShieldDisabledDownloadsTracker> shieldDisabledDownloadsTracker_;
  std::unique_ptr<FpeFleFactory> fleFactory_;
  std::unique_ptr<FpeFleSender> fleSender_;
  // The trackers hold state only; declared before every manager whose threads read them (the
  // local data manager's executor, the enumeration workers, the item tracker monitor, the
  // mark-for-offline handler), so that they go after those threads have been joined.
  std::unique_ptr<WorkingSetChangeTracker> workingSetChangeTracker_;
  std::unique_ptr<DeleteTombstoneManager> deleteTombstoneManager_;
  std::unique_ptr<FpeReuploadedItemsTracker> reuploadedItemsTracker_;
  std::unique_ptr<ReimportTracker> reimportTracker_;
  std::string userName_;
  std::unique_ptr<FpeDataModificationHandler> dataModificationHandler_;
  std::unique_ptr<FolderFetcher> folderFetcher_;
  std::unique_ptr<LastUsedTimeHandler> lastUsedTimeHandler_;
  std::unique_ptr<FpeMarkForOfflineHandler> markForOfflineHandler_;
  std::unique_ptr<FpeUtils> fpeUtils_;
  std::unique_ptr<ItemTrackerMonitor> itemTrackerMonitor_;
  std::unique_ptr<EvictionTrackerMonitor> evictionTrackerMonitor_;
  std::shared_ptr<FpeSenderImpl> fpeSender_;
  std::shared_ptr<EnumerationPagingTracker> enumerationPagingTracker_;
  std::shared_ptr<EnumerationHandler> enumerationHandler_;
  std::unique_ptr<DBMismatchChecker> dbMismatchChecker_;
  std::unique_ptr<FpeDomainStatusChecker> domainStatusChecker_;
  std::shared_ptr<FpeLocalDataManager> localDataManager_;
  std::shared_ptr<FPEProcessManager> processManager_;
  std::shared_ptr<FpeIpcReceiver> fpeIpcReceiver_;
  std::unique_ptr<FpeIpcManager> fpeIpcManager_;
  std::shared_ptr<MacFpeNotifier> notifier_;
  std::unique_ptr<MacFpeDrive> drive_;
  std::shared_ptr<BaseEngineIpcReceiver> engineIpcReceiver_;
  std::unique_ptr<IpcManager> engineIpcManager_;
  std::unique_ptr<FpeCachedContentChecker> cachedContentChecker_;
  // Brings the database's deferred commits to the disk; declared last so that it stops first.
  std::unique_ptr<PeriodicTaskThread> databaseSync_;
};

}  // namespace kiv
