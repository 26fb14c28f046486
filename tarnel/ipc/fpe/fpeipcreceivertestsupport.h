// For the tests of the extension's receiver: the receiver as the engine builds it, over the
// content-cache surroundings and local-data parts of a test, with options, a domain and a sync
// application sender the test controls.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <gsl/pointers>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/process/fpeprocessmanager.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationhandlertestsupport.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/transaction.h"

namespace kiv::test {

// Options with the product, the company and the working-set item limit that the test sets; every
// other value is a plain default.
class TestAppOptions : public AppOptions {
 public:
  const std::string& getProductName() const override { return productName; }
  const boost::filesystem::path& getMountPath() const override { return mountPath; }
  bool getStandalone() const override { return false; }
  std::int32_t getFolderPrefetchDepth() const override { return 1; }
  std::string getCacheName() const override { return "cache"; }
  boost::filesystem::path getDefaultCacheDirParent() const override { return {}; }
  boost::filesystem::path getDirtyDataCachePath() const override { return {}; }
  boost::filesystem::path getDatabasePath() const override { return {}; }
  boost::filesystem::path getLogsPath() const override { return {}; }
  const std::string& getCompanyName() const override { return companyName; }
  const std::string& getDatabaseName() const override { return databaseName; }
  logging::Level getLogLevel() const override { return logging::Level::debug; }
  std::uint32_t getMaxLogFiles() const override { return 1; }
  boost::chrono::seconds getRefetchTimeout() const override { return boost::chrono::seconds(300); }
  bool hasDatabaseId() const override { return false; }
  const std::string& getDatabaseId() const override { return databaseId; }
  std::uint64_t getMaxCacheSize() const override { return 25 * kGiB; }
  std::uint64_t getMinAllowedCacheSize() const override { return kGiB; }
  std::uint64_t getMinFreeDiskSpace() const override { return kGiB; }
  boost::chrono::seconds getCacheEvictionInterval() const override { return boost::chrono::seconds(300); }
  boost::chrono::seconds getCacheMaxAgeEvictionInterval() const override {
    return boost::chrono::seconds(30 * 86400);
  }
  std::vector<std::string> getBannedProcessNames() const override { return {}; }
  boost::chrono::seconds getFolderPruningRunInterval() const override { return boost::chrono::seconds(3600); }
  boost::chrono::seconds getFolderPruningInactiveFolderInterval() const override {
    return boost::chrono::seconds(3600);
  }
  boost::chrono::seconds getFolderPruningActiveFolderInterval() const override {
    return boost::chrono::seconds(3600);
  }
  std::uint64_t getFolderPruningMaxNodesSize() const override { return 100000; }
  std::uint64_t getFolderPruningMaxNodesPerRun() const override { return 1000; }
  std::uint64_t getWorkingSetMaxItemCount() const override { return workingSetMaxItemCount; }
  ProcessAggregatorConfig getProcessAggregatorConfig() const override { return {}; }
  bool getShowProcessBlockPrompt() const override { return false; }
  boost::chrono::seconds getDBMismatchCheckerInterval() const override {
    return boost::chrono::seconds(3600);
  }
  boost::optional<std::string> getVolumeUUIDIfMountingOnExternalDrive() const override { return boost::none; }

  std::string productName = "Test";
  std::string companyName = "Kiv";
  std::string databaseName = "tarnelfs";
  std::string databaseId;
  boost::filesystem::path mountPath;
  std::uint64_t workingSetMaxItemCount = 1000000;
};

// Keeps what fpeReady hands the domain; `externalDrive` says where the domain is mounted. Any
// thread may call it while the test reads the atomics.
class ReadyRecordingDomain : public NullFpeDomain {
 public:
  void setTemporaryDirectory(const boost::filesystem::path& path) override {
    ++temporaryDirectorySets;
    NullFpeDomain::setTemporaryDirectory(path);
  }
  bool isMountingOnExternalDrive() const override { return externalDrive; }
  void signalWSEnumerator() override { ++wsEnumeratorSignals; }
  void setSpotlightSearchEnabled(bool enabled) override {
    std::lock_guard<std::mutex> guard(mutex_);
    spotlight_.push_back(enabled);
  }
  std::vector<bool> spotlightValues() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return spotlight_;
  }
  // The inodes of every enumeration signal, in the order they came.
  void signalSystemForChanges(const std::vector<std::uint64_t>& inodes, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_.insert(signalled_.end(), inodes.begin(), inodes.end());
  }
  std::vector<std::uint64_t> signalledInodes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
  }

  std::atomic<bool> externalDrive{false};
  std::atomic<int> temporaryDirectorySets{0};
  std::atomic<int> wsEnumeratorSignals{0};

 private:
  mutable std::mutex mutex_;  // guards spotlight_ and signalled_
  std::vector<bool> spotlight_;
  std::vector<std::uint64_t> signalled_;
};

// The icon answers, fetches and metrics of IconIpcSender; also keeps the known-folder results and
// parent events it is sent.
class ReceiverIpcSender : public IconIpcSender {
 public:
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type code,
                                    const std::string& preservedContentPath) override {
    std::lock_guard<std::mutex> guard(mutex_);
    knownFolderResults_.emplace_back(code, preservedContentPath);
  }
  void knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    knownFolderParentEvents_.push_back(event);
  }
  std::vector<std::pair<KnownFolderRedirectionResultCode::type, std::string>> knownFolderResults() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return knownFolderResults_;
  }
  std::vector<KnownFolderRedirectionParentEvent::type> knownFolderParentEvents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return knownFolderParentEvents_;
  }

 private:
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<std::pair<KnownFolderRedirectionResultCode::type, std::string>> knownFolderResults_;
  std::vector<KnownFolderRedirectionParentEvent::type> knownFolderParentEvents_;
};

// The receiver and what the engine builds only for it (local data manager, enumeration handler,
// process manager, notifier), over parts made before it that outlive it. Built with the engine
// mutex free; the receiver goes first, then the handler's workers, then the manager.
struct FpeIpcReceiverParts {
  FpeIpcReceiverParts(FpeCacheSurroundings& s, FpeLocalDataManagerParts& p, IpcSender& ipc,
                      const TestAppOptions& options)
      : surroundings(s), localParts(p) {
    localDataManager = std::shared_ptr<FpeLocalDataManager>(p.makeManager<FpeLocalDataManager>());
    enumerationHandler = std::make_unique<EnumerationHandler>(
        localDataManager, *s.tree, *p.factory, p.fpeSender, ipc, *s.isMarkedForOffline,
        EnumerationPagingTracker(), p.folderFetcher, *s.database, p.workingSetChangeTracker,
        p.deleteTombstoneManager, *p.handler, s.engineMutex, s.exitSignal);
    processManager =
        std::make_unique<FPEProcessManager>(std::vector<std::string>{}, *s.database,
                                            gsl::strict_not_null<std::shared_ptr<FpeSender>>(p.fpeSender));
    notifier = std::make_shared<MacFpeNotifier>(domain);
    receiver = std::make_shared<FpeIpcReceiver>(
        *p.cache, localDataManager, *s.tree, *p.factory, p.workingSetChangeTracker, p.deleteTombstoneManager,
        s.engineMutex, p.fpeSender, *s.database, *p.handler, options, notifier, ipc, *processManager,
        *enumerationHandler, p.reimportTracker, *domain, s.exitSignal);
  }
  ~FpeIpcReceiverParts() {
    receiver.reset();
    enumerationHandler.reset();
    localDataManager.reset();
  }

  // A folder (fetched or not) under `parent` (the root when null), in the tree and its row.
  FSFolderPtr addFolder(const std::string& name, const FSFolderPtr& parent = nullptr, bool fetched = true) {
    CheckableMutexLock lock(surroundings.engineMutex);
    FSFolderPtr folder = surroundings.tree->addFolder(parentOr(parent), name, {});
    if (fetched) {
      folder->setFetched(FSTimePoint(std::chrono::seconds(surroundings.clock.now())));
    }
    TransactionsOnThread transactions(*surroundings.database);
    surroundings.database->insert(*folder, nullptr);
    transactions.commit();
    return folder;
  }
  // A file has its empty cache record and the record's row, as every file of the engine has.
  FSFilePtr addFile(const std::string& name, const FSFolderPtr& parent = nullptr) {
    CheckableMutexLock lock(surroundings.engineMutex);
    FSFilePtr file = surroundings.tree->addFile(parentOr(parent), name, {});
    localParts.cache->CoreCache::createCacheFile(*file, 0);
    TransactionsOnThread transactions(*surroundings.database);
    surroundings.database->insert(*file, localParts.cache->getCacheFilePtr(*file));
    transactions.commit();
    return file;
  }
  FSFolderPtr parentOr(const FSFolderPtr& parent) {
    return parent ? parent : surroundings.tree->getFileTree().getRootFolder();
  }

  FpeCacheSurroundings& surroundings;
  FpeLocalDataManagerParts& localParts;
  std::shared_ptr<ReadyRecordingDomain> domain = std::make_shared<ReadyRecordingDomain>();
  std::shared_ptr<FpeLocalDataManager> localDataManager;
  std::unique_ptr<EnumerationHandler> enumerationHandler;
  std::unique_ptr<FPEProcessManager> processManager;
  std::shared_ptr<MacFpeNotifier> notifier;
  std::shared_ptr<FpeIpcReceiver> receiver;
};

// The sync application's side for the unit-level tests: the recording sender, a downloader that
// only records and a process aggregator that counts nothing.
struct ReceiverSyncSide {
  ReceiverIpcSender ipcSender;
  RecordingDownloader downloader;
  IdleProcessAggregator processes;
  TestAppOptions options;
};

// The whole receiver over a real tarnelfs.db in a temporary folder, the extension sender
// unconnected (its calls are logged and dropped). The test's logs are captured. Set `options`
// before build() (the receiver reads them once); the engine mutex is free between calls.
struct FpeIpcReceiverFixture : LoggedTempDir,
                               FpeCacheSurroundings,
                               ReceiverSyncSide,
                               FpeLocalDataManagerParts {
  FpeIpcReceiverFixture()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {}

  FpeIpcReceiverParts& build() {
    receiverParts = std::make_unique<FpeIpcReceiverParts>(*this, *this, ipcSender, options);
    return *receiverParts;
  }
  FpeIpcReceiver& receiver() { return *receiverParts->receiver; }

  std::unique_ptr<FpeIpcReceiverParts> receiverParts;
};

}  // namespace kiv::test
