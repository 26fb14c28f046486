// The service managers' surroundings for their tests: a stub engine and a stub sync application on
// real sockets of a temporary group container, the extension's links to them, and the domain's
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/packagemanager.h"
#include "FileProviderExt/thriftservice.h"
#include "FileProviderExtensionToTarnel.h"
#include "ShellToSync.h"
#include "testing/support/testsupport.h"

namespace kiv::extension::test {

// Waits, without sleeping for a fixed time, until `done` holds or the time-out passes.
class Recorder {
 public:
  // Runs the change under the lock and then wakes all waiters, so that each await tests its
  // condition against the new state. The change must not call back into the same recorder, because
  // the mutex is not recursive.
  void record(std::function<void()> change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  // Returns true as soon as the condition holds, at once if it already does, and false if it still
  // fails at the time-out. The condition runs with the lock held, so it must read the fields
  // directly; calling read() or a stub's seen() from it would lock the same mutex again.
  bool await(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
  }
  template <class F>
  auto read(F&& f) {
    // The plain auto return type makes the result a copy, even if f returns a reference, so the
    // caller can use it after the lock is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The engine's side of the extension's calls: records them and answers as scripted.
class StubTarnel : public FileProviderExtensionToTarnelNull {
 public:
  // The call is recorded even when it is refused. The scripted refusal is copied out under the
  // lock and thrown after it is released.
  void fetchItemContentsAsync(const int64_t inodeId) override {
    std::optional<FSErrorCode::type> refusal;
    recorder.record([&] {
      calls.push_back("fetch " + std::to_string(inodeId));
      refusal = fetchRefusal;
    });
    if (refusal) {
      FpeOperationException e;
      e.__set_errorCode(*refusal);
      throw e;
    }
  }
  // Same pattern as the fetch, but the refusal is a switch with one fixed error code,
  // ITEM_DOESNT_EXIST.
  void cancelDownload(const int64_t inodeId) override {
    bool refuse = false;
    recorder.record([&] {
      calls.push_back("cancel " + std::to_string(inodeId));
      refuse = refuseCancel;
    });
    if (refuse) {
      FpeOperationException e;
      e.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
      throw e;
    }
  }
  // An inode with no entry in items is answered with ITEM_DOESNT_EXIST. The record is copied under
  // the lock, so a test may change items while the answer is being sent.
  void getItem(TarnelToFpeNodeMetadata& _return, const int64_t itemInodeId) override {
    std::optional<TarnelToFpeNodeMetadata> record;
    recorder.record([&] {
      calls.push_back("getItem " + std::to_string(itemInodeId));
      if (const auto it = items.find(itemInodeId); it != items.end()) {
        record = it->second;
      }
    });
    if (!record) {
      FpeOperationException e;
      e.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
      throw e;
    }
    _return = *record;
  }
  void getReservedInodeLookup(ReservedInodeLookup& _return, const int64_t inodeId) override {
    recorder.record([&] {
      calls.push_back("reserved " + std::to_string(inodeId));
      _return.__set_found(reserved.count(inodeId) > 0);
    });
  }
  void sendMetric(const MetricInfo& metricInfo) override {
    recorder.record([&] {
      // Only the metric's name and inode go into the text; a test cannot see the other fields
      // through seen().
      calls.push_back("metric " + metricInfo.metricName + " " + std::to_string(metricInfo.inodeId));
    });
  }
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override {
    recorder.record([&] { calls.push_back("unzip " + contentPath + " " + pathToUnzip); });
    // The answer is 70 whatever the paths are, and nothing is unpacked.
    return 70;
  }
  void updateMaterializedSet(const std::vector<int64_t>& addedItemIds,
                             const std::vector<int64_t>& deletedItemIds,
                             const bool enumeratedFromScratch) override {
    // Kept in a list of its own and not in calls, so seen() does not show these updates.
    recorder.record([&] { materialized.push_back({addedItemIds, deletedItemIds, enumeratedFromScratch}); });
  }

  // The calls whose text starts with `prefix`.
  std::vector<std::string> seen(const std::string& prefix = "") {
    return recorder.read([&] {
      std::vector<std::string> matching;
      for (const auto& call : calls) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It does not stop at word ends: "fetch 4" also matches "fetch 40". The empty
        // default prefix matches every call.
        if (call.rfind(prefix, 0) == 0) {
          matching.push_back(call);
        }
      }
      return matching;
    });
  }

  struct MaterializedUpdate {
    std::vector<int64_t> added;
    std::vector<int64_t> deleted;
    bool fromScratch = false;
  };

  Recorder recorder;
  // Under the recorder's lock.
  std::vector<std::string> calls;
  std::vector<MaterializedUpdate> materialized;
  std::optional<FSErrorCode::type> fetchRefusal;
  bool refuseCancel = false;
  std::map<int64_t, TarnelToFpeNodeMetadata> items;
  std::set<int64_t> reserved;  // inodes the engine holds only for a cloud item
};

// The sync application's side: records the reports and answers ensure-item requests.
class StubSync : public ShellToSyncNull {
 public:
  using Clock = std::chrono::steady_clock;
  struct DownloadsReport {
    std::vector<ActiveTransfer> downloads;
    std::string sourceId;
    Clock::time_point at;
  };
  void reportActiveDownloads(const std::vector<ActiveTransfer>& downloads,
                             const std::string& sourceId) override {
    // Stamped on arrival with the steady clock, so the gaps between reports can be measured
    // without being disturbed by changes to the wall clock.
    recorder.record([&] { activeDownloads.push_back({downloads, sourceId, Clock::now()}); });
  }
  void reportGlobalDownloadProgress(const int64_t a, const int64_t b, const int64_t c,
                                    const int64_t d) override {
    // The four numbers are stored in the order they arrive, which GlobalReport reads as file
    // total, file completed, byte total, byte completed: 3, 1, 300, 100 becomes one finished file
    // of three and 100 bytes of 300.
    recorder.record([&] { globalReports.push_back({"download", a, b, c, d}); });
  }
  void reportGlobalUploadProgress(const int64_t a, const int64_t b, const int64_t c,
                                  const int64_t d) override {
    recorder.record([&] { globalReports.push_back({"upload", a, b, c, d}); });
  }
  // Every request gets the current ensureRequestId, so two requests share the id 5 unless the test
  // changes it between them.
  int64_t ensureItemExistsForSearch(const std::string& kivId, const int32_t,
                                    const std::vector<::kiv::ItemIdentifier>&) override {
    return recorder.read([&] {
      ensured.push_back(kivId);
      return ensureRequestId;
    });
  }

  // The request, the refusal and the hook are all taken in one locked step, and the rest runs
  // unlocked. A hook may therefore use the recorder or call the extension back without deadlock.
  void scheduleThumbnailRequest(const FileInfo& fileInfo, const int64_t size, const int32_t format,
                                const std::string& requestID) override {
    bool refuse = false;
    std::function<void(const ThumbnailRequest&)> hook;
    const ThumbnailRequest request{fileInfo.inodeId, fileInfo.type, size, format, requestID};
    recorder.record([&] {
      thumbnailRequests.push_back(request);
      refuse = refusedThumbnails.count(fileInfo.inodeId) > 0;
      hook = onThumbnail;
    });
    // The hook comes before the refusal, so a test can have an answer arrive even for a request
    // whose send then fails.
    if (hook) {
      hook(request);
    }
    if (refuse) {
      throw std::runtime_error("refused");
    }
  }
  void cancelPendingThumbnailWork() override {
    recorder.record([&] { ++thumbnailWorkCancelled; });
  }
  // Ids are handed out in sequence, 40 for the first search and 41 for the next. The early-answer
  // hook runs after the lock is released and before the caller has learned the id.
  int32_t performSearch(const std::string& query, const int64_t maxResults) override {
    std::function<void(int32_t)> answerEarly;
    int32_t id = 0;
    recorder.record([&] {
      searches.push_back({query, maxResults});
      id = nextSearchId++;
      answerEarly = onSearch;
    });
    if (answerEarly) {
      answerEarly(id);
    }
    return id;
  }

  struct ThumbnailRequest {
    int64_t inode;
    int32_t type;
    int64_t size;
    int32_t format;
    std::string requestID;
  };
  struct Search {
    std::string query;
    int64_t maxResults;
  };

  struct GlobalReport {
    std::string direction;
    int64_t fileTotal, fileCompleted, byteTotal, byteCompleted;
    bool operator==(const GlobalReport&) const = default;
  };

  Recorder recorder;
  // Under the recorder's lock.
  std::vector<DownloadsReport> activeDownloads;
  // Downloads and uploads share one list, told apart by direction, so their order relative to each
  // other is kept.
  std::vector<GlobalReport> globalReports;
  std::vector<std::string> ensured;
  int64_t ensureRequestId = 5;
  std::vector<ThumbnailRequest> thumbnailRequests;
  // Inodes whose thumbnail request throws; the request is still recorded in thumbnailRequests.
  std::set<int64_t> refusedThumbnails;
  // Runs inside scheduleThumbnailRequest, as an answer that overtakes the call's return.
  std::function<void(const ThumbnailRequest&)> onThumbnail;
  int thumbnailWorkCancelled = 0;
  std::vector<Search> searches;
  int32_t nextSearchId = 40;
  // Runs inside performSearch with the id it is about to return, as an answer that overtakes it.
  std::function<void(int32_t)> onSearch;
};

// The extension's links to both stubs, the domain's temporary folder and a cache folder of the
// engine's outside it.
class ServicesHost {
  // The order of these members matters. The environment variable is built from container_ and so
  // must follow it, and all four are set up before the constructor body starts any link or server.
  // Being declared first, they are also destroyed last, after the managers that use the folders.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;

 public:
  explicit ServicesHost(bool withSync = true) {
    // The paths were computed by the member initializers; only here do the folders come into
    // being, before a manager is given them.
    std::filesystem::create_directories(temporary);
    std::filesystem::create_directories(cache);
    domain.identifier = "kiv";
    domain.displayName = "Kiv Drive";
    auto folders = std::make_shared<FolderManager>(domain, folders_.path() / "state", temporary);
    // The same folder manager is returned for whatever domain is asked for, so every user of the
    // domain manager shares one temporary folder.
    domainManager = std::make_shared<DomainManager>(
        domain, [folders](const kp::fileprovider::Domain&) { return folders; });
    ipcManager = std::make_shared<IPCManager>(domainManager, std::make_shared<FpeIdentifier>("uuid-1"));
    ipcManager->setTarnelToFpeServerDelegate(tarnelDelegate_);
    ipcManager->setEngineToFpeServerDelegate(engineDelegate_);
    engineServer_ = ThriftService::start("FpeToTarnel", domain.displayName,
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(tarnel));
    // Without the sync server a test starts with the sync application absent, and can bring it up
    // later through startSync().
    if (withSync) {
      startSync();
    }
    factory = std::make_shared<FileProviderItemFactory>(std::make_shared<IWorkManager>(), ipcManager);
    packages = std::make_shared<PackageManager>(ipcManager, domainManager);
  }
  ~ServicesHost() {
    // The extension's links are closed on the manager's own queue, and sync() waits for that, so
    // no link is still open when the servers behind them go away.
    ipcManager->queue().sync([&] { ipcManager->shutdownConnections(true); });
    syncServer_.reset();
    engineServer_->stop();
  }
  ServicesHost(const ServicesHost&) = delete;
  ServicesHost& operator=(const ServicesHost&) = delete;

  const std::filesystem::path& containerPath() const { return container_.path(); }
  void startSync() { syncServer_ = std::make_unique<SyncServer>(container_.path() / "s", sync); }
  // Closes the links first and then the server. The stub object itself survives with its records
  // and scripted answers, and startSync() serves the same one again.
  void stopSync() {
    ipcManager->queue().sync([&] { ipcManager->shutdownConnections(false); });
    syncServer_.reset();
  }

  // A file of the engine's cache with `text` in it.
  std::filesystem::path cacheFile(const std::string& name, const std::string& text) const {
    const auto path = cache / name;
    // The unnamed stream is closed at the end of this statement, so the text has been written out
    // before the path is returned. Using a name again replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  LogLines log;
  // Initialized from folders_, which is why folders_ has to be declared above it; the same holds
  // for cache.
  const std::filesystem::path temporary = folders_.path() / "tmp";
  const std::filesystem::path cache = folders_.path() / "cache";
  kp::fileprovider::Domain domain;
  // Created before the constructor body runs, which hands this very object to the server. What a
  // test scripts here is therefore what the extension is answered.
  std::shared_ptr<StubTarnel> tarnel = std::make_shared<StubTarnel>();
  std::shared_ptr<StubSync> sync = std::make_shared<StubSync>();
  std::shared_ptr<DomainManager> domainManager;
  std::shared_ptr<IPCManager> ipcManager;
  std::shared_ptr<FileProviderItemFactory> factory;
  std::shared_ptr<PackageManager> packages;

 private:
  std::shared_ptr<NullTarnelToFpeDelegate> tarnelDelegate_ = std::make_shared<NullTarnelToFpeDelegate>();
  std::shared_ptr<NullEngineToFpeDelegate> engineDelegate_ = std::make_shared<NullEngineToFpeDelegate>();
  std::shared_ptr<ThriftService> engineServer_;
  std::unique_ptr<SyncServer> syncServer_;
};

}  // namespace kiv::extension::test
