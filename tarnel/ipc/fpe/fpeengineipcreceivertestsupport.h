// For the tests of the sync application's receiver: the File Provider receiver as the engine
// builds it, over the content-cache surroundings, the local-data parts and the extension's
// receiver parts of a test, with a domain, system utilities and a sync application sender the
// test controls.
#pragma once

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/drive/dbmismatchcheckerutil.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv::test {

// The error code of the FSOperationException that `call` throws, none when it throws none.
inline std::optional<FSErrorCode::type> fsErrorCodeIfAny(const std::function<void()>& call) {
  try {
    call();
  } catch (const FSOperationException& e) {
    return e.errorCode;
  }
  return std::nullopt;
}

// The error code of the FSOperationException that `call` throws; a failure of the test when it
// throws none.
inline FSErrorCode::type fsErrorCodeOf(const std::function<void()>& call) {
  if (const std::optional<FSErrorCode::type> code = fsErrorCodeIfAny(call)) {
    return *code;
  }
  ADD_FAILURE() << "no FSOperationException";
  return FSErrorCode::UNSPECIFIED_ERROR;
}

// The child of `folder` named `name` exactly, or null.
inline FSNodePtr childNamed(CheckableMutex& engineMutex, const FSFolderPtr& folder, const std::string& name) {
  CheckableMutexLock lock(engineMutex);
  for (const FSNodePtr& child : folder->getChildrenNodes()) {
    if (child->getName().string() == name) {
      return child;
    }
  }
  return nullptr;
}

// Makes the file's cache hold `contents` completely and dirty: a local edit not yet uploaded.
inline void writeDirtyContents(FpeCache& cache, CheckableMutex& engineMutex, const FSFilePtr& file,
                               const std::string& contents) {
  CheckableMutexLock lock(engineMutex);
  cache.deleteCacheFileLocally(*file);
  cache.CoreCache::createCacheFile(*file, contents.size());
  cache.receiveRemoteData(*file, ConstBuffer(contents.data(), contents.size()), 0, lock);
  cache.markCacheFileDirty(*file);
}

// The sync application's receiver and what the engine builds only for it (the mismatch checker),
// over the extension receiver's parts, which outlive it. `domain` and `fpeUtils` default to the
// extension parts' recording domain and to utilities without a current domain (every query
// fails); pass others to script them. Built with the engine mutex free.
struct FpeEngineIpcReceiverParts {
  FpeEngineIpcReceiverParts(FpeCacheSurroundings& s, FpeLocalDataManagerParts& p, FpeIpcReceiverParts& r,
                            IpcSender& ipc, FpeDomainBase* domainOverride = nullptr,
                            FpeUtils* fpeUtilsOverride = nullptr)
      : surroundings(s), localParts(p), extensionParts(r) {
    FpeDomainBase& domain = domainOverride ? *domainOverride : *r.domain;
    FpeUtils& utils = fpeUtilsOverride ? *fpeUtilsOverride : ownUtils;
    dbMismatchChecker = std::make_unique<DBMismatchChecker>(*p.cache, *s.tree, ipc, s.engineMutex,
                                                            s.exitSignal, utils, *s.database, mismatchUtil);
    receiver = std::make_shared<FpeEngineIpcReceiver>(
        p.downloadScheduler, *s.tree, *p.cache, p.backgroundCache, *p.factory, s.engineMutex, r.notifier,
        p.folderFetcher, *s.database, *p.fleSender, *p.handler, p.lastUsedTimeHandler,
        *p.markForOfflineHandler, appInfoPromise, s.clock, *s.isMarkedForOffline, *r.processManager, ipc,
        p.workingSetChangeTracker, p.deleteTombstoneManager, p.fpeSender, s.counters, p.shieldTracker, domain,
        utils, s.itemTracker, *r.enumerationHandler, p.reuploadedItemsTracker, *dbMismatchChecker,
        *r.localDataManager, s.exitSignal);
  }
  ~FpeEngineIpcReceiverParts() {
    receiver.reset();
    dbMismatchChecker.reset();
  }

  FpeCacheSurroundings& surroundings;
  FpeLocalDataManagerParts& localParts;
  FpeIpcReceiverParts& extensionParts;
  boost::promise<AppInfo> appInfoPromise;
  FpeUtils ownUtils;
  DBMismatchCheckerUtilImpl mismatchUtil;
  std::unique_ptr<DBMismatchChecker> dbMismatchChecker;
  std::shared_ptr<FpeEngineIpcReceiver> receiver;
};

// Both receivers over a real tarnelfs.db in a temporary folder, the extension sender unconnected
// (its calls are logged and dropped), the sync application's side recording. The test's logs are
// captured. Set `options` before build(); the engine mutex is free between calls. The folders and
// files of FpeIpcReceiverParts (addFolder, addFile) make the tree.
struct FpeEngineIpcReceiverFixture : FpeIpcReceiverFixture {
  FpeEngineIpcReceiverParts& buildEngine(FpeDomainBase* domain = nullptr, FpeUtils* fpeUtils = nullptr) {
    FpeIpcReceiverParts& parts = build();
    engineParts =
        std::make_unique<FpeEngineIpcReceiverParts>(*this, *this, parts, ipcSender, domain, fpeUtils);
    return *engineParts;
  }
  FpeEngineIpcReceiver& engine() { return *engineParts->receiver; }
  FpeIpcReceiverParts& extension() { return *receiverParts; }

  ~FpeEngineIpcReceiverFixture() { engineParts.reset(); }

  std::unique_ptr<FpeEngineIpcReceiverParts> engineParts;
};

// A ReceiverIpcSender that passes the chunk statuses, and their grouping, on to `statusSender`
// when one is set; set it before the first chunk arrives.
class FileDataStatusIpcSender : public ReceiverIpcSender {
 public:
  void reportSendFileDataAsyncStatus(std::int64_t requestId, const SendFileDataAsyncStatus& status) override {
    if (statusSender != nullptr) {
      statusSender->reportSendFileDataAsyncStatus(requestId, status);
    }
  }
  void holdFileDataStatuses() override {
    if (statusSender != nullptr) {
      statusSender->holdFileDataStatuses();
    }
  }
  void releaseFileDataStatuses() override {
    if (statusSender != nullptr) {
      statusSender->releaseFileDataStatuses();
    }
  }
  IpcSender* statusSender = nullptr;
};

// The sync application's side with the real download scheduler, so that request ids map to inodes
// and reason sets as in the engine.
struct SchedulingSyncSide {
  FileDataStatusIpcSender ipcSender;
  IdleProcessAggregator processes;
  DownloaderImpl downloader{ipcSender, processes};
  TestAppOptions options;
};

// Both receivers as the engine builds them over the real download scheduler, a real tarnelfs.db
// and a cache in `root`; for benchmarks.
struct SchedulingEngine : FpeCacheSurroundings, SchedulingSyncSide, FpeLocalDataManagerParts {
  explicit SchedulingEngine(const boost::filesystem::path& root)
      : FpeCacheSurroundings(root), FpeLocalDataManagerParts(*this, root, ipcSender, downloader, processes) {
    receiverParts = std::make_unique<FpeIpcReceiverParts>(*this, *this, ipcSender, options);
    engineParts = std::make_unique<FpeEngineIpcReceiverParts>(*this, *this, *receiverParts, ipcSender);
  }
  ~SchedulingEngine() {
    engineParts.reset();
    receiverParts.reset();
  }

  std::unique_ptr<FpeIpcReceiverParts> receiverParts;
  std::unique_ptr<FpeEngineIpcReceiverParts> engineParts;
};

}  // namespace kiv::test
