/*
 * Builds the File Provider form of the application in steps and starts its background work once
 * the drive is mounted. The members own the objects, and most links between them are plain
 * references, so a step may run only when the members it dereferences have been filled. The cache
 * and the change trackers come first, then the data modification handler, the mark-for-offline
 * handler, the local data manager and finally the drive with its IPC receivers. afterDriveMount
 * then starts the periodic checks and hands a content policy migration to the executor.
 */
#include "tarnel/main/fpeapp.h"

#include <boost/chrono/duration.hpp>
#include <cstddef>
#include <gsl/pointers>
#include <utility>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/database/fpe/fpedeserializeddata.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachedcontentchecker.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/cache/unsynceddatacleaner.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/enumeratortracker.h"
#include "tarnel/fpe/domain/evictiontrackermonitor.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fpedomainstatuschecker.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/domain/itemtrackermonitor.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/drive/dbmismatchcheckerutil.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/basefolderpruner.h"
#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/process/fpeprocessmanager.h"
#include "tarnel/fpe/startup/contentpolicymigrator.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/drive/macfpedrive.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/process/processwatcher.h"
#include "tarnel/runtime/randomnumwrapper.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace {

// Used for both the item tracker and the eviction tracker monitor, which thus run at the same pace
// of five seconds.
constexpr boost::chrono::milliseconds kTrackerMonitorInterval{5000};
constexpr boost::chrono::hours kDomainStatusInterval{6};

}  // namespace

// Keeps the contract of stat: 0 on success, -1 with errno set on failure, and symbolic links are
// followed. FpeCache calls through this object, so another implementation can take its place.
int StatWrapper::wrappedStat(const char* path, struct stat* buffer) const {
  return ::stat(path, buffer);
}

// Passes the shared services to the base and makes the executor; the objects built in the create
// steps do not exist yet when this returns.
FpeApplication::FpeApplication(CheckableMutex& engineLock, const AppOptions& options, const AppParams& params,
                               ExitSignal& exitSignal, SystemClock& clock, IpcSender& ipcSender,
                               ProcessAggregator& aggregator, DiskUtils& diskUtils)
    : BaseApplication(engineLock, options, params, exitSignal, clock, ipcSender, aggregator, diskUtils),
      executor_("FpeApplication", exitSignal) {}

// Defaulted here, where the headers of the owned types are included, because a unique_ptr needs
// the complete type to delete its object.
FpeApplication::~FpeApplication() = default;

void FpeApplication::platformSpecificPrePrepare() {
  database_.migrateToFileProvider();
}

std::shared_ptr<CacheFileDependencies> FpeApplication::createCacheFileDependencies() {
  // The folder comes from params_ because the runner chooses it: below the home folder by default,
  // or in the state folder of an external volume. downloader_ must already be set.
  return std::make_shared<CacheFileDependencies>(params_.getCachePath(), *downloader_, freeSpaceForwarder_,
                                                 exitSignal_, clock_);
}

void FpeApplication::createCache(const CachePolicyOptions& policyOptions,
                                 std::shared_ptr<CacheFileDependencies> dependencies,
                                 InodeIdToCacheFileMap& cacheFiles) {
  // Made before the cache, which keeps to this one tracker together with the mark-for-offline
  // handler, its monitor and the cached content checker. Replacing it later would leave them with
  // a dangling reference.
  mfoItemTracker_ = std::make_unique<ItemTracker>();
  // Not passed to the cache; the eviction monitor and the engine receiver share it later.
  evictionItemTracker_ = std::make_unique<ItemTracker>();
  // Must precede the enumerator tracker, which takes it by reference.
  randomNumWrapper_ = std::make_unique<RandomNumWrapperImpl>();
  enumeratorTracker_ = std::make_unique<EnumeratorTrackerImpl>(*randomNumWrapper_);
  statWrapper_ = std::make_shared<StatWrapper>();
  // Passes *this while the application is still being put together, so the objects of later steps
  // are not there yet for calls back from the cache's constructor.
  cache_ = std::make_unique<FpeCache>(dependencies, cacheFiles, diskUtils_, engineLock_, database_,
                                      *isMarkedForOffline_, clock_, ipcSender_, *this, policyOptions,
                                      *mfoItemTracker_, *domain_, *statWrapper_, *enumeratorTracker_);
  // Comes after the cache is built because the cleaner consults both the file tree and the cache
  // about the files in the dirty data folder.
  DirtyDataCacheCleaner::cleanUpStaleCacheFiles(options_.getDirtyDataCachePath(), engineLock_,
                                                *fileTreeManager_, *cache_, false);
}

// Does nothing: no object built in the other steps takes a file descriptor manager.
void FpeApplication::createFileDescriptorManager() {}

void FpeApplication::createChangeTrackers(const FpeDeserializedData& data) {
  // Starts from the changed items that were deserialized, not empty, so the sync anchors from that
  // data keep their changes.
  workingSetChangeTracker_ =
      std::make_unique<WorkingSetChangeTracker>(counters_, data.workingSetSyncAnchorToChangedItems);
  // Restored with two maps that go together, one from folders to enumerators and one from
  // enumerators to deleted items; both must come from the same data.
  deleteTombstoneManager_ =
      std::make_unique<DeleteTombstoneManager>(*fileTreeManager_, data.deleteTombstoneFolderToEnumerators,
                                               data.deleteTombstoneEnumeratorToDeletedItems);
}

void FpeApplication::createDataModificationHandler(const FpeDeserializedData& data) {
  // Needs the cache from createCache and is itself needed by the mark-for-offline handler, so it
  // belongs between those two steps.
  dataModificationHandler_ = std::make_unique<FpeDataModificationHandler>(
      database_, *cache_, *fileTreeManager_, *fleFactory_, *fleSender_, ipcSender_, exitSignal_, engineLock_,
      clock_, data.fpeInstanceId);
}

void FpeApplication::createMarkForOfflineHandler() {
  // Needs the change tracker and the data modification handler, so both of those steps must have
  // run.
  markForOfflineHandler_ = std::make_unique<FpeMarkForOfflineHandler>(
      database_, *fileTreeManager_, *folderFetcher_, *downloader_, *cache_, *backgroundCache_, ipcSender_,
      engineLock_, exitSignal_, *isMarkedForOffline_, *dataModificationHandler_, *workingSetChangeTracker_,
      *mfoItemTracker_);
  // The callback below holds this bare pointer and does not keep the handler alive, so it must not
  // run once markForOfflineHandler_ has been reset or replaced.
  FpeMarkForOfflineHandler* handler = markForOfflineHandler_.get();
  // The handler takes the cache in its constructor, so the cache cannot take the handler in its
  // own; the callback closes that circle afterwards.
  cache_->setOnTrackerReadyCallback([handler] { handler->recheckMarkedForOfflineAfterTrackerReady(); });
  // Made here for the monitor just below, but the drive, the mismatch checker and the engine
  // receiver use it as well.
  fpeUtils_ = std::make_unique<FpeUtils>();
  itemTrackerMonitor_ = std::make_unique<ItemTrackerMonitor>(
      *mfoItemTracker_, *fileTreeManager_, ipcSender_, *fpeUtils_, options_, engineLock_, exitSignal_,
      *dataModificationHandler_, notifier_, *workingSetChangeTracker_, database_);
}

void FpeApplication::createLocalDataManager(const FolderPrunerConfiguration& configuration) {
  // Shared by the local data manager, the enumeration handler, both receivers and the IPC manager,
  // so they all send through one object.
  fpeSender_ = std::make_shared<FpeSenderImpl>(exitSignal_);
  AdditionalReuploaderHeuristicData heuristicData;
  // Read from the figure the database kept at its last deserialization, so the data must have been
  // loaded before this step.
  heuristicData.numItemsInWSChangesSet = database_.getNumUniqueWSChangesItemsAtLastDeserialization();
  reuploadedItemsTracker_ =
      std::make_unique<FpeReuploadedItemsTracker>(database_, heuristicData, exitSignal_, ipcSender_, clock_);
  reimportTracker_ = std::make_unique<ReimportTracker>(database_, clock_, ipcSender_);
  // Built although isFolderPruningEnabled returns false, because the local data manager takes it
  // by reference and needs an object there.
  folderPruner_ = std::make_shared<BaseFolderPruner>(ipcSender_, database_, clock_, *lastUsedTimeHandler_,
                                                     *fileTreeManager_, *dataModificationHandler_,
                                                     engineLock_, exitSignal_, configuration);
  // Draws on all the steps before it; the trackers for reuploads and reimports just above have to
  // be in place too.
  localDataManager_ = std::make_shared<FpeLocalDataManager>(
      ipcSender_, *cache_, *fileTreeManager_, *fleFactory_, *fleSender_, engineLock_, *folderFetcher_,
      *dataModificationHandler_, database_, clock_, exitSignal_, *lastUsedTimeHandler_,
      *markForOfflineHandler_, *folderPruner_, *backgroundCache_, fpeSender_, *workingSetChangeTracker_,
      *deleteTombstoneManager_, counters_, *isMarkedForOffline_, *reuploadedItemsTracker_, *reimportTracker_);
}

void FpeApplication::prepareDriveAndIpcReceiver(const FpeDeserializedData& data) {
  // Comes before the enumeration handler, which takes it by reference although both are held in
  // shared pointers.
  enumerationPagingTracker_ = std::make_shared<EnumerationPagingTracker>();
  enumerationHandler_ = std::make_shared<EnumerationHandler>(
      localDataManager_, *fileTreeManager_, *fleFactory_, fpeSender_, ipcSender_, *isMarkedForOffline_,
      *enumerationPagingTracker_, *folderFetcher_, database_, *workingSetChangeTracker_,
      *deleteTombstoneManager_, *dataModificationHandler_, engineLock_, exitSignal_);
  // Takes the enumeration handler, so that one is built first; the IPC manager and the drive's
  // callback then depend on this receiver.
  fpeIpcReceiver_ = std::make_shared<FpeIpcReceiver>(
      *cache_, localDataManager_, *fileTreeManager_, *fleFactory_, *workingSetChangeTracker_,
      *deleteTombstoneManager_, engineLock_, fpeSender_, database_, *dataModificationHandler_, options_,
      notifier_, ipcSender_, *processManager_, *enumerationHandler_, *reimportTracker_, *domain_,
      exitSignal_);
  fpeIpcManager_ =
      std::make_unique<FpeIpcManager>(fpeIpcReceiver_, fpeSender_, options_.getProductName(), exitSignal_);
  // The IPC manager and the utilities are dereferenced here, so createMarkForOfflineHandler must
  // have run as well.
  drive_ = std::make_unique<MacFpeDrive>(options_.getProductName(), exitSignal_, localDataManager_,
                                         *fpeIpcManager_, *domain_, *fpeUtils_, data.fpeDomainIdentifier,
                                         ipcSender_, clock_);
  // Captures a shared pointer, unlike the cache's callback, so the receiver lives as long as the
  // drive keeps the callback.
  drive_->addDomainRegisteredCallback([receiver = fpeIpcReceiver_] { receiver->domainRegistered(); });
  evictionTrackerMonitor_ = std::make_unique<EvictionTrackerMonitor>(
      *evictionItemTracker_, exitSignal_, ipcSender_, *domain_, *shieldDisabledDownloadsTracker_);
  dbMismatchCheckerUtil_ = std::make_unique<DBMismatchCheckerUtilImpl>();
  dbMismatchChecker_ =
      std::make_unique<DBMismatchChecker>(*cache_, *fileTreeManager_, ipcSender_, engineLock_, exitSignal_,
                                          *fpeUtils_, database_, *dbMismatchCheckerUtil_);
  // Gets the shared pointer to the domain, where the neighbouring objects get a plain reference.
  domainStatusChecker_ = std::make_unique<FpeDomainStatusChecker>(ipcSender_, domain_, exitSignal_, clock_);
  // Built last because it refers to objects from nearly every step, among them the enumeration
  // handler and the mismatch checker made above.
  engineIpcReceiver_ = std::make_shared<FpeEngineIpcReceiver>(
      *downloader_, *fileTreeManager_, *cache_, *backgroundCache_, *fleFactory_, engineLock_, notifier_,
      *folderFetcher_, database_, *fleSender_, *dataModificationHandler_, *lastUsedTimeHandler_,
      *markForOfflineHandler_, engineReadyPromise_, clock_, *isMarkedForOffline_, *processManager_,
      ipcSender_, *workingSetChangeTracker_, *deleteTombstoneManager_, fpeSender_, counters_,
      *shieldDisabledDownloadsTracker_, *domain_, *fpeUtils_, *evictionItemTracker_, *enumerationHandler_,
      *reuploadedItemsTracker_, *dbMismatchChecker_, *localDataManager_, exitSignal_);
}

void FpeApplication::createCachedContentChecker() {
  // Looks at the same tracker and cache as the mark-for-offline handler, so it can be made only
  // after that handler.
  cachedContentChecker_ = std::make_unique<FpeCachedContentChecker>(*markForOfflineHandler_, *cache_,
                                                                    *mfoItemTracker_, engineLock_);
}

void FpeApplication::createProcessWatcher() {
  // The process id is read once, here, so the watcher follows the process known at this moment.
  processWatcher_ = std::make_unique<ProcessWatcher>(ipcSender_.getSyncPid(), exitSignal_);
}

bool FpeApplication::isFolderPruningEnabled() {
  return false;
}

void FpeApplication::platformSpecificPostPrepare() {
  // userName_ must be set by now. The local data manager and the engine receiver each get the
  // suffix, and a change to one has to be made to the other, or conflict copies would be named in
  // two ways.
  localDataManager_->setConflictCopyNameSuffix(userName_);
  // The member has the base type, and this cast is not checked at run time. It holds because
  // prepareDriveAndIpcReceiver stores an FpeEngineIpcReceiver there, so that step must come first.
  std::static_pointer_cast<FpeEngineIpcReceiver>(engineIpcReceiver_)->setConflictCopyNameSuffix(userName_);
  std::size_t totalNodes = 0;
  {
    // The lock covers only the count of nodes; its scope ends before the metrics are sent, so
    // sending does not hold up other users of the engine lock.
    CheckableMutexLock lock(engineLock_);
    totalNodes = fileTreeManager_->getTotalNodes();
  }
  metrics::sendFpeWSMetrics(totalNodes, database_.getNumUniqueWSChangesItemsAtLastDeserialization(),
                            database_.getNumNonUniqueWSChangesRowsAtLastDeserialization(), ipcSender_);
}

void FpeApplication::afterDriveMount() {
  // The monitors were built in earlier steps but start only now, when the drive is mounted.
  itemTrackerMonitor_->startMonitoringItemTracker(kTrackerMonitorInterval);
  evictionTrackerMonitor_->startMonitoringEvictionTracker(kTrackerMonitorInterval);
  // The one interval here that comes from the options; the others are fixed above.
  dbMismatchChecker_->startDBMismatchChecking(options_.getDBMismatchCheckerInterval());
  domainStatusChecker_->startFpeDomainStatusChecker(kDomainStatusInterval);
  contentPolicyMigrator_ = std::make_shared<ContentPolicyMigrator>(
      *domain_, *isMarkedForOffline_, *fileTreeManager_, *dataModificationHandler_, *workingSetChangeTracker_,
      *cache_, database_, engineLock_);
  // The task captures this local copy, so the migrator stays alive until the task is done. The
  // objects it refers to are not kept alive by that and must outlast the task.
  std::shared_ptr<ContentPolicyMigrator> migrator = contentPolicyMigrator_;
  executor_.pushTask([migrator] { migrator->migrateMFOAllowsEvictingContent(); });
}

}  // namespace kiv
