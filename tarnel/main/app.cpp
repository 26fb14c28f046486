/*
 * Builds the engine's parts in dependency order, connects them to the sync application and runs
 * the mounted drive until it goes away. Construction asks the system whether the product's domain
 * exists and sets up the database on that answer. prepare() then loads the stored state, hands the
 * nodes to the file tree and the cache files to the cache, wires the other parts around these two
 * and waits for the peer; run() comes after it and mounts. engineLock_ keeps the periodic database
 * sync that prepare() starts apart from other work on the database.
 */
#include "tarnel/main/app.h"

#include <boost/chrono/duration.hpp>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <gsl/pointers>
#include <string_view>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/database/fpe/fpedeserializeddata.h"
#include "tarnel/fpe/cache/basecachepolicy.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecachedcontentchecker.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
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
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/fpe/startup/contentpolicymigrator.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/drive/macfpedrive.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/nullipcmanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/process/processwatcherbase.h"
#include "tarnel/runtime/randomnumwrapper.h"
#include "tarnel/runtime/statwrapperinterface.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/fmtthrift.h"

namespace kiv {

namespace {

constexpr char kDatabaseIdPreference[] = "databaseId";
constexpr std::chrono::milliseconds kGetDomainTimeout{90000};
constexpr boost::chrono::milliseconds GET_DOMAINS_WITH_COMPLETION_HANDLER_RETRY_DELAY{10000};
// With the two times above, a system that lets each attempt time out holds up the start for 3 x 90
// s plus 3 x 10 s, 300 seconds, as the pause follows the last attempt too.
constexpr int kGetDomainAttempts = 3;
constexpr std::chrono::seconds kMfoMetricsInterval{86400};

// The fresh-install permission: a domain in the default location means this product ran
// here before, so a missing database is lost state and must not be created afresh.
bool allowFreshInstall(const std::shared_ptr<FpeDomainBase>& domain, const AppOptions& options,
                       SystemClock& clock, ExitSignal& exitSignal) {
  // No domain gives true, a domain on an external drive gives true, and a domain in the default
  // place gives false. A failure to ask the system is thrown on, since neither answer would then
  // be known.
  if (BaseApplication::isDomainDetected(domain, options, clock, exitSignal)) {
    return domain->isMountingOnExternalDrive();
  }
  return true;
}

}  // namespace

// Members initialise in the order the class declares them, whatever this list says. database_
// reads counters_ and freshInstallAllowed_, and the latter reads domain_, so those three must stay
// declared before it. Finding the domain may take minutes and may throw, in which case no object
// comes to exist.
BaseApplication::BaseApplication(CheckableMutex& engineLock, const AppOptions& options,
                                 const AppParams& params, ExitSignal& exitSignal, SystemClock& clock,
                                 IpcSender& ipcSender, ProcessAggregator& aggregator, DiskUtils& diskUtils)
    : counters_(std::make_shared<MacCounterMaintainer>(MacCounterMaintainer{3, 0, 1})),
      engineLock_(engineLock),
      options_(options),
      params_(params),
      exitSignal_(exitSignal),
      clock_(clock),
      domain_(params.getFpeDomain()),
      freshInstallAllowed_(allowFreshInstall(domain_, options, clock, exitSignal)),
      database_(counters_, options.getDatabasePath() / options.getDatabaseName(), options.getLogsPath(),
                clock, freshInstallAllowed_, exitSignal, engineLock),
      diskUtils_(diskUtils),
      ipcSender_(ipcSender),
      aggregator_(aggregator),
      exitPromise_(std::make_shared<boost::promise<void>>()) {}

BaseApplication::~BaseApplication() {
  // The extension's server thread calls into the change trackers, the drive and the notifier,
  // which are declared after its manager and so would go before it: both channels stop serving
  // and finish the call in flight first. The sync application's goes first, so that a call of
  // the extension in flight that waits on it ends at once instead of waiting for its answer.
  cachedContentChecker_.reset();
  engineIpcManager_.reset();
  fpeIpcManager_.reset();
}

// Only FailedToGetFpeDomainException leads to another attempt; any other exception leaves at once.
// A result of false is therefore the check's own answer and not the outcome of failed attempts.
bool BaseApplication::isDomainDetected(std::shared_ptr<FpeDomainBase> domain, const AppOptions& options,
                                       SystemClock& clock, ExitSignal& exitSignal) {
  for (int attempt = 0; attempt < kGetDomainAttempts; ++attempt) {
    try {
      return domain->checkDomainPresentWithTimeout(options.getProductName(), kGetDomainTimeout);
    } catch (const FailedToGetFpeDomainException&) {
      KIV_LOG_ERROR << "Failed to get domain from system: " << currentExceptionDiagnosticInformation();
    }
    clock.sleepFor(GET_DOMAINS_WITH_COMPLETION_HANDLER_RETRY_DELAY);
  }
  // The signal goes first, so that whoever waits on it hears the reason; the throw then stops the
  // caller, which has no answer to go on with.
  exitSignal("GetDomain timed out", boost::none);
  KIV_THROW(FailedToGetFpeDomainException());
}

// Ties the database to the id in the options. The first run with an id stores it and later runs
// must bring the same one: after a run with A, a run with B throws DatabaseInconsistencyException
// and leaves A stored.
void BaseApplication::checkDatabaseConsistency(const AppOptions& options, FpeDatabase& database,
                                               CheckableMutex& lock) {
  if (!options.hasDatabaseId()) {
    KIV_LOG_INFO << "DatabaseId not provided. Skipping consistency check";
    return;
  }
  CheckableMutexLock guard(lock);
  const std::string stored = database.getPreference(kDatabaseIdPreference, std::string_view());
  const std::string given = options.getDatabaseId();
  if (stored.empty()) {
    KIV_LOG_INFO << "Setting new DatabaseId: " << given;
    TransactionsOnThread transactions(database);
    database.setPreference(kDatabaseIdPreference, given);
    transactions.commit();
    return;
  }
  if (stored == given) {
    KIV_LOG_INFO << "Database consistency check passed. Id = " << given;
    return;
  }
  KIV_LOG_ERROR << "Database inconsistency: " << stored << " != " << given;
  KIV_THROW(DatabaseInconsistencyException());
}

// Builds what run() works on. False means that the exit signal came before the peer was ready: the
// stored events are then not sent and the platform step at the end is not reached.
bool BaseApplication::prepare(const std::shared_ptr<FPEProcessManager>& processManager, bool standalone) {
  platformSpecificPrePrepare();
  checkDatabaseConsistency(options_, database_, engineLock_);
  databaseSync_ = std::make_unique<PeriodicTaskThread>(
      [this] {
        // The test is made without the lock, so that an idle round never contends for engineLock_;
        // the sync itself works on the database and needs it.
        if (database_.hasDeferredCommits()) {
          CheckableMutexLock lock(engineLock_);
          database_.syncDeferredCommits();
        }
      },
      boost::chrono::milliseconds(BaseDatabase::kDeferredSyncInterval.count()), "database sync", exitSignal_);
  downloader_ = std::make_unique<DownloaderImpl>(ipcSender_, aggregator_);
  const std::shared_ptr<CacheFileDependencies> cacheFileDependencies = createCacheFileDependencies();

  FpeDeserializedData deserialized;
  {
    CheckableMutexLock lock(engineLock_);
    deserialized = database_.deserializeAndGenerateFlesIfNecessary(cacheFileDependencies);
  }
  KIV_LOG_INFO << "Deserialized from database. inodes: " << deserialized.nodes.size()
               << ", cacheFiles: " << deserialized.cacheFiles.size()
               << ", nextInodeId: " << counters_->nextInodeId
               << ", nextFleEventId: " << counters_->nextFileLevelEventId;

  aggregator_.setShowPromptFlag(options_.getShowProcessBlockPrompt());
  aggregator_.setConfig(options_.getProcessAggregatorConfig());

  fileTreeManager_ =
      std::make_unique<FileTreeManager>(std::make_unique<FileTree>(counters_, deserialized.nodes));
  isMarkedForOffline_ = std::make_unique<IsMarkedForOffline>(*fileTreeManager_);
  // freeSpaceForwarder_ has no cache policy yet, as the cache is created further down; the mount
  // callback in run() supplies it.
  backgroundCache_ =
      std::make_unique<BackgroundCache>(params_.getCachePath(), *downloader_, freeSpaceForwarder_);
  database_.removeBackgroundCacheFilesOnStartup(*downloader_, freeSpaceForwarder_, params_.getCachePath());

  // count() carries the bare number over without converting units, so both intervals must already
  // be in seconds: a count of 60 becomes 60 s.
  const CachePolicyOptions cachePolicyOptions(
      options_.getMaxCacheSize(), options_.getMinAllowedCacheSize(), 0.5, options_.getMinFreeDiskSpace(),
      std::chrono::seconds(options_.getCacheEvictionInterval().count()),
      std::chrono::seconds(options_.getCacheMaxAgeEvictionInterval().count()));
  createCache(cachePolicyOptions, cacheFileDependencies, deserialized.cacheFiles);

  shieldDisabledDownloadsTracker_ = std::make_unique<FpeShieldDisabledDownloadsTracker>();
  fleFactory_ = std::make_unique<FpeFleFactory>(*cache_, counters_, *isMarkedForOffline_,
                                                *shieldDisabledDownloadsTracker_);
  notifier_ = std::make_shared<MacFpeNotifier>(domain_);
  fleSender_ = std::make_unique<FpeFleSender>(*fleFactory_, *cache_, database_, ipcSender_);
  createFileDescriptorManager();
  // A negative prefetch depth wraps in the cast to unsigned: -1 is passed as 18446744073709551615.
  folderFetcher_ = std::make_unique<FolderFetcher>(
      ipcSender_, static_cast<std::uint64_t>(static_cast<std::int64_t>(options_.getFolderPrefetchDepth())),
      exitSignal_, clock_, aggregator_, *fileTreeManager_, options_.getRefetchTimeout());

  FolderPrunerConfiguration folderPrunerConfiguration;
  folderPrunerConfiguration.enabled = isFolderPruningEnabled();
  folderPrunerConfiguration.runInterval = options_.getFolderPruningRunInterval();
  folderPrunerConfiguration.inactiveFolderInterval = options_.getFolderPruningInactiveFolderInterval();
  folderPrunerConfiguration.activeFolderInterval = options_.getFolderPruningActiveFolderInterval();
  folderPrunerConfiguration.maxNodesSize = options_.getFolderPruningMaxNodesSize();
  folderPrunerConfiguration.maxNodesPerRun = options_.getFolderPruningMaxNodesPerRun();

  lastUsedTimeHandler_ =
      std::make_unique<LastUsedTimeHandler>(database_, clock_, *fileTreeManager_, engineLock_, exitSignal_);

  createChangeTrackers(deserialized);
  createDataModificationHandler(deserialized);
  createMarkForOfflineHandler();
  createLocalDataManager(folderPrunerConfiguration);

  // A caller may bring its own process manager. Otherwise one is built, and strict_not_null ends
  // the program on a null pointer, so fpeSender_ has to be set by now.
  if (processManager) {
    processManager_ = processManager;
  } else {
    processManager_ = std::make_shared<FPEProcessManager>(
        options_.getBannedProcessNames(), database_,
        gsl::strict_not_null<std::shared_ptr<FpeSender>>(std::shared_ptr<FpeSender>(fpeSender_)));
  }

  prepareDriveAndIpcReceiver(deserialized);

  // The option decides whether there is a peer: without one, nothing is waited for, the stored
  // events are not sent and no metrics thread is started. The standalone argument is a separate
  // switch, used further down for the root folder alone.
  if (options_.getStandalone()) {
    KIV_LOG_INFO << "Started Tarnel in standalone mode";
    userName_ = kStandaloneUserName;
    engineIpcManager_ = std::make_unique<NullIpcManager>(ipcSender_, engineIpcReceiver_);
  } else {
    engineIpcManager_ = std::make_unique<EngineIpcManager>(
        ipcSender_, engineIpcReceiver_, options_.getProductName(), exitSignal_, engineLock_);
    engineIpcManager_->startServer();
    if (!setUpEngineIPC()) {
      return false;
    }
    createCachedContentChecker();
    cachedContentChecker_->checkAndFinalizeContentCacheState(fileTreeManager_->getFileTree());
    sendFles(deserialized.fles);
    deserialized.fles.clear();
    markForOfflineHandler_->startPeriodicMFOMetricsThread(kMfoMetricsInterval);
  }

  if (standalone) {
    CheckableMutexLock lock(engineLock_);
    fileTreeManager_->getFileTree().getRootFolder()->setFetched(
        FSTimePoint(std::chrono::seconds(clock_.now())));
  }

  platformSpecificPostPrepare();
  return true;
}

// Connects to the peer and waits, without a time-out, until it is ready or the exit signal fires.
// It can run once per object, because a promise gives out its future a single time and a second
// get_future() throws.
bool BaseApplication::setUpEngineIPC() {
  engineIpcManager_->startSender(*fileTreeManager_, *fleFactory_);
  // Connected before the wait begins, so an exit during the steps in between is kept in
  // exitPromise_ and ends the wait at once; the connection ends with this function.
  const ScopedExitSignalConnection exitConnection(exitSignal_.connect(exitPromise_));
  createProcessWatcher();
  KIV_LOG_INFO << "Waiting for engineReady";

  boost::unique_future<AppInfo> engineReady = engineReadyPromise_.get_future();
  boost::unique_future<void> exited = exitPromise_->get_future();
  boost::wait_for_any(engineReady, exited);
  // Exit is looked at first, so it wins when both are ready.
  if (exited.is_ready()) {
    KIV_LOG_INFO << "Detected engine exited, tarnel exiting";
    return false;
  }
  userName_ = std::move(engineReady.get().userName);
  return true;
}

void BaseApplication::sendFles(const std::vector<FileLevelEvent>& fles) {
  for (const FileLevelEvent& event : fles) {
    KIV_LOG_INFO << "Sending FLE after resuming from quit: " << fmt::thriftLog(event);
    ipcSender_.newEvent(event);
  }
}

void BaseApplication::run() {
  const boost::signals2::scoped_connection mounted = drive_->addDriveMountedCallback([this] {
    CheckableMutexLock lock(engineLock_);
    // The forwarder was handed out in prepare() without a policy and gets it here, before
    // afterDriveMount() runs under the same lock.
    freeSpaceForwarder_.init(cache_->getPolicy());
    afterDriveMount();
  });
  KIV_LOG_INFO << "Mounting drive";
  drive_->mount();
  exitSignal_("Drive unmounted", boost::none);
  KIV_LOG_INFO << "Base App quit";
  if (folderPruner_) {
    folderPruner_->stop();
  }
}

// May be called before prepare() has made the handlers, or after it stopped half way: a handler
// that does not exist yet is passed over.
void BaseApplication::flushDBChanges() {
  if (dataModificationHandler_) {
    dataModificationHandler_->flushDBChanges();
  }
  if (lastUsedTimeHandler_) {
    lastUsedTimeHandler_->flushDBChanges();
  }
}

// Does nothing here. prepare() calls it once the tree, the cache and the notifier exist, and
// before it creates the handlers for data changes and offline marks.
void BaseApplication::createChangeTrackers(const FpeDeserializedData&) {}

void BaseApplication::platformSpecificPrePrepare() {}

// Does nothing here; it is the last step of prepare() and is not reached when that returns false.
void BaseApplication::platformSpecificPostPrepare() {}

// Follows the standalone option, not the argument of that name which prepare() takes.
bool BaseApplication::isFolderPruningEnabled() {
  return !options_.getStandalone();
}

// Does nothing here. The mount callback calls it with engineLock_ held.
void BaseApplication::afterDriveMount() {}

}  // namespace kiv
