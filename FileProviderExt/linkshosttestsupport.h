// A host for the IPC manager among real peer processes: a private HOME, platform root, runtime
// folder and group container for every program it starts, and delegates that record what reaches
// them and let a test wait for it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FileProviderExt/ipcmanager.h"
#include "testing/e2e/enginestacktestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension::test {

// The folders of one run; the peers started while it lives inherit them through the environment.
using LinksHostFolders = kiv::e2e::test::StackFolders;

// What arrived, by call name, with the names of the threads it arrived on; waits end when a call
// comes, not on a clock.
class CallLog {
 public:
  void record(const std::string& call) {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    threads_.insert(name);
    changed_.notify_all();
  }
  // Whether `count` calls in all arrived within `timeout`.
  bool awaitCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  // Whether `call` arrived `times` times in all within `timeout`.
  bool awaitCall(const std::string& call, int times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(call) >= times; });
  }
  int count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::set<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  int countLocked(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls_) {
      n += c == call ? 1 : 0;
    }
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::set<std::string> threads_;
};

// Takes every engine push and records its name.
class RecordingTarnelDelegate : public TarnelToFpeDelegate {
 public:
  CallLog log;
  std::vector<std::string> blockedProcesses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_;
  }

  void reportFetchItemContentsError(int64_t, FetchItemContentsError::type) override {
    log.record("reportFetchItemContentsError");
  }
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata&, const std::string&) override {
    log.record("reportFetchItemContentsComplete");
  }
  void reportFetchItemContentsProgress(int64_t, int64_t, int64_t) override {
    log.record("reportFetchItemContentsProgress");
  }
  void reportOperationCompleted(const TarnelToFpeNodeMetadata&, bool, const std::string&) override {
    log.record("reportOperationCompleted");
  }
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t, const std::string&) override {
    log.record("reportOperationCompletedForItemNotFoundUsingInodeId");
  }
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string&, const std::string&) override {
    log.record("reportOperationCompletedForItemNotFoundUsingSystemId");
  }
  void zipFolderContentsResponse(int64_t, ZipUnzipErrorReason::type, const std::string&) override {
    log.record("zipFolderContentsResponse");
  }
  void unzipPackageResponse(int64_t, ZipUnzipErrorReason::type) override {
    log.record("unzipPackageResponse");
  }
  void reportFolderEnumerationResponse(const EnumerationResponse&) override {
    log.record("reportFolderEnumerationResponse");
  }
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse&) override {
    log.record("reportFolderChangeEnumerationResponse");
  }
  void reportWorkingSetEnumerationResponse(const EnumerationResponse&) override {
    log.record("reportWorkingSetEnumerationResponse");
  }
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse&) override {
    log.record("reportWorkingSetChangeEnumerationResponse");
  }
  void reportFolderEnumerationError(const EnumerationRequest&, EnumerationError::type) override {
    log.record("reportFolderEnumerationError");
  }
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest&) override {
    log.record("reportFolderChangeEnumerationError");
  }
  void reportWorkingSetEnumerationError(const EnumerationRequest&, EnumerationError::type) override {
    log.record("reportWorkingSetEnumerationError");
  }
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest&) override {
    log.record("reportWorkingSetChangeEnumerationError");
  }
  void setFPEBlockedProcesses(const std::vector<std::string>& processNames) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocked_ = processNames;
    }
    log.record("setFPEBlockedProcesses");
  }
  void reportUploadProgress(const UploadProgressNodeMetadata&, int64_t) override {
    log.record("reportUploadProgress");
  }
  void setSpotlightSearchIntegrationEnabled(bool) override {
    log.record("setSpotlightSearchIntegrationEnabled");
  }
  void setMacKnownFolderRedirectionEnabled(bool) override {
    log.record("setMacKnownFolderRedirectionEnabled");
  }
  void claimKnownFolders(int64_t) override { log.record("claimKnownFolders"); }
  void releaseKnownFolders() override { log.record("releaseKnownFolders"); }

 private:
  std::mutex mutex_;
  std::vector<std::string> blocked_;
};

// The sync application's answers go to the IPC manager's matching, as the extension routes them.
class RoutingEngineDelegate : public EngineToFpeDelegate {
 public:
  explicit RoutingEngineDelegate(std::weak_ptr<IPCManager> manager) : manager_(std::move(manager)) {}
  CallLog log;

  void returnSearch(int32_t requestId, const ResolvedSearchResults& searchResults) override {
    if (auto manager = manager_.lock()) {
      manager->handleSearchResponse(requestId, searchResults);
    }
    log.record("returnSearch");
  }
  void returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) override {
    if (auto manager = manager_.lock()) {
      manager->handleEnsureItemExistsForSearchResponse(requestId, code);
    }
    log.record("returnEnsureItemExistsForSearch");
  }
  void returnThumbnail(const std::string&, const FileInfo&, int64_t, const ThumbnailResponse&) override {
    log.record("returnThumbnail");
  }

 private:
  std::weak_ptr<IPCManager> manager_;
};

// A client's stream ended: the links are dropped and waiting answers failed, as the extension's
// reset does, so that the next caller connects anew.
class ResettingClientDelegate : public ClientIPCDelegate {
 public:
  explicit ResettingClientDelegate(std::weak_ptr<IPCManager> manager) : manager_(std::move(manager)) {}
  CallLog log;

  void streamEnded() override {
    if (auto manager = manager_.lock()) {
      manager->queue().sync([&] { manager->shutdownConnections(false); });
      manager->cancelPendingSearchAndEnsureRequests(FpeError::serverUnreachable());
    }
    log.record("streamEnded");
  }

 private:
  std::weak_ptr<IPCManager> manager_;
};

// The IPC manager of one extension instance with the recording delegates in its slots.
struct HostedManager {
  HostedManager(std::shared_ptr<DomainManager> domainManager, const std::string& identity)
      : manager(std::make_shared<IPCManager>(std::move(domainManager),
                                             std::make_shared<FpeIdentifier>(identity))),
        tarnel(std::make_shared<RecordingTarnelDelegate>()),
        engine(std::make_shared<RoutingEngineDelegate>(manager)),
        client(std::make_shared<ResettingClientDelegate>(manager)) {
    manager->setTarnelToFpeServerDelegate(tarnel);
    manager->setEngineToFpeServerDelegate(engine);
    manager->setClientIPCDelegate(client);
  }
  ~HostedManager() {
    manager->queue().sync([&] { manager->shutdownConnections(true); });
  }
  HostedManager(const HostedManager&) = delete;
  HostedManager& operator=(const HostedManager&) = delete;

  void setUp() {
    manager->queue().sync([&] { manager->setupConnections(); });
  }
  std::shared_ptr<TarnelIPC> engineClient() {
    return manager->queue().syncValue([&] { return manager->getFpeToTarnelClient(); });
  }
  std::shared_ptr<EngineIPC> syncClient() {
    return manager->queue().syncValue([&] { return manager->getFpeToEngineClient(); });
  }

  std::shared_ptr<IPCManager> manager;
  std::shared_ptr<RecordingTarnelDelegate> tarnel;
  std::shared_ptr<RoutingEngineDelegate> engine;
  std::shared_ptr<ResettingClientDelegate> client;
};

}  // namespace kiv::extension::test
