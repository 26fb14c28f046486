// A host of the item manager for tests and benchmarks: the extension's links (IPC manager,
// domain manager, item factory) in a temporary container, an engine report delegate that hands
// the engine's pushes to the item manager, and a recorder of the framework's completions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/itemmanager.h"
#include "FileProviderExt/packagemanager.h"
#include "testing/support/testsupport.h"

namespace kiv::extension::test {

// The engine's pushes that concern the item manager, handed on as the principal class does.
class ItemReportsDelegate : public NullTarnelToFpeDelegate {
 public:
  std::weak_ptr<ItemManager> items;
  std::weak_ptr<PackageManager> packages;
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& metadata, bool shouldFetchContent,
                                const std::string& fpeInstanceId) override {
    if (auto m = items.lock()) {
      m->reportOperationCompleted(metadata, shouldFetchContent, fpeInstanceId);
    }
  }
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t inodeId, const std::string& id) override {
    if (auto m = items.lock()) {
      m->reportOperationCompletedForItemNotFoundUsingInodeId(static_cast<std::uint64_t>(inodeId), id);
    }
  }
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                            const std::string& id) override {
    if (auto m = items.lock()) {
      m->reportOperationCompletedForItemNotFoundUsingSystemId(systemId, id);
    }
  }
  void zipFolderContentsResponse(int64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash) override {
    if (auto m = packages.lock(); m && zipRequestId >= 0) {
      m->zipFolderContentsResponse(static_cast<std::uint64_t>(zipRequestId), errorCode, contentHash);
    }
  }
  void reportUploadProgress(const UploadProgressNodeMetadata& metadata, int64_t progress) override {
    if (auto m = items.lock()) {
      m->reportUploadProgress(metadata, progress);
    }
  }
};

// Every answer a completion got, in order.
class Answers {
 public:
  struct Answer {
    ItemHandle item;
    ItemFields pending = 0;
    bool fetch = false;
    std::optional<FpeError> error;
  };
  ItemOperationCompletion completion() {
    return [this](ItemHandle item, ItemFields pending, bool fetch, std::optional<FpeError> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back({std::move(item), pending, fetch, std::move(error)});
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }
  // The n-th answer (from 0), waiting for it up to `timeout`; nullopt when it does not come.
  std::optional<Answer> await(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return answers_.size() > n; })) {
      return std::nullopt;
    }
    return answers_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// The extension's side: its container and temporary folder, its links, the item manager.
// `staging` is the domain's temporary folder; contents to create lie in `outside` beside it.
class ItemManagerHost {
  // First: the folders outlive everything below.
  kiv::test::TempDir folders_;
  kp::fileprovider::Domain domain_;

 public:
  static constexpr const char* kDisplayName = "Kiv Drive";
  static constexpr const char* kInstanceId = "fpe-instance-1";

  // With the framework's folders of a stand-in manager: `staging` below a temporary folder.
  ItemManagerHost() {
    std::filesystem::create_directories(folders_.path() / "tmp");
    staging = folders_.path() / "tmp";
    domain_.identifier = "kiv";
    domain_.displayName = kDisplayName;
    auto folders = std::make_shared<FolderManager>(domain_, folders_.path() / "state", staging);
    build(std::make_shared<DomainManager>(domain_,
                                          [folders](const kp::fileprovider::Domain&) { return folders; }));
  }
  // For a registered domain (kivfpd's): its own temporary folder.
  explicit ItemManagerHost(const kp::fileprovider::Domain& domain) : domain_(domain) {
    build(std::make_shared<DomainManager>(domain_));
    staging = domainManager->queue().syncValue([&] { return domainManager->domainTempDir(); }).value_or("");
  }
  ~ItemManagerHost() {
    ipcManager->queue().sync([&] { ipcManager->shutdownConnections(true); });
  }
  ItemManagerHost(const ItemManagerHost&) = delete;
  ItemManagerHost& operator=(const ItemManagerHost&) = delete;

  // Connects both links and sends fpeReady (the peers must listen already).
  void connect() {
    ipcManager->queue().sync([&] { ipcManager->setupConnections(); });
  }

  std::filesystem::path staging;
  // Where new contents wait before the framework hands them over.
  std::filesystem::path outside = folders_.path() / "outside";
  std::shared_ptr<DomainManager> domainManager;
  std::shared_ptr<FpeIdentifier> fpeIdentifier;
  std::shared_ptr<IPCManager> ipcManager;
  std::shared_ptr<FileProviderItemFactory> factory;
  std::shared_ptr<ItemManager> items;
  std::shared_ptr<PackageManager> packageManager;
  std::shared_ptr<ItemReportsDelegate> reports = std::make_shared<ItemReportsDelegate>();

 private:
  void build(std::shared_ptr<DomainManager> domains) {
    std::filesystem::create_directories(outside);
    domainManager = std::move(domains);
    fpeIdentifier = std::make_shared<FpeIdentifier>(kInstanceId);
    ipcManager = std::make_shared<IPCManager>(domainManager, fpeIdentifier);
    factory = std::make_shared<FileProviderItemFactory>(
        std::make_shared<IWorkItems>(std::weak_ptr<IPCManager>()), ipcManager);
    items = std::make_shared<ItemManager>(ipcManager, fpeIdentifier, factory, domainManager);
    packageManager = std::make_shared<PackageManager>(ipcManager, domainManager);
    items->setPackageManager(packageManager);
    reports->items = items;
    reports->packages = packageManager;
    ipcManager->setTarnelToFpeServerDelegate(reports);
    ipcManager->setEngineToFpeServerDelegate(engineDelegate_);
    ipcManager->setFileProviderItemFactory(factory);
  }

  std::shared_ptr<NullEngineToFpeDelegate> engineDelegate_ = std::make_shared<NullEngineToFpeDelegate>();
};

// A template of a new item in `parent`.
inline std::shared_ptr<kp::fileprovider::ItemTemplate> newItem(
    const std::string& systemId, const std::string& name, const std::string& parent,
    std::optional<std::string> type = std::nullopt) {
  auto item = std::make_shared<kp::fileprovider::ItemTemplate>();
  item->identifier = systemId;
  item->parentIdentifier = parent;
  item->name = name;
  item->type = std::move(type);
  return item;
}

inline constexpr ItemFields kNewItemFields = kp::fileprovider::field::kContents |
                                             kp::fileprovider::field::kFilename |
                                             kp::fileprovider::field::kParentItemIdentifier;

}  // namespace kiv::extension::test
