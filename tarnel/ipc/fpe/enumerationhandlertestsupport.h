// For the tests of the enumeration handler: the handler as the engine builds it over a real
// tarnelfs.db, tree, content cache and local data manager, with an IPC sender that answers the
// icon-and-menu calls from the inode and an extension sender that keeps every answer.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fpe_enumeration_types.h"
#include "sync_types.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/ipc/fpe/enumerationhandler.h"
#include "tarnel/ipc/fpe/enumerationpagingtracker.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fsnodetestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/fpesendertestsupport.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

// The answer of IconIpcSender for an inode: an overlay and one menu entry that differ between
// neighbouring inodes.
inline CloudProviderIconAndMenu iconAndMenuFor(std::int64_t inodeId) {
  CloudProviderIconAndMenu answer;
  answer.iconOverlay = static_cast<SyncIconOverlay::type>(inodeId % 8);
  answer.contextMenuItems = {static_cast<CloudProviderContextMenuItem::type>(1 + inodeId % 27)};
  return answer;
}

// Keeps metrics (as MetricRecordingIpcSender), answers iconAndMenuForNodeMetadata with
// iconAndMenuFor(inode), keeps of each call the inode, isMfo and whether the engine mutex was held
// (by any thread), fails the call numbered `failIconCall` (1 is the first; 0 never), and keeps
// the folder fetches it is asked for. Any thread may call it while the test reads through the
// accessors.
class IconIpcSender : public MetricRecordingIpcSender {
 public:
  struct IconCall {
    std::int64_t inodeId;
    bool isMfo;
    bool engineMutexHeld;  // by any thread, when `engineMutex` is set
  };

  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata& node, bool isMfo) override {
    std::lock_guard<std::mutex> guard(mutex_);
    iconCalls_.push_back({node.inodeId, isMfo, engineMutex != nullptr && isTaken(*engineMutex)});
    if (failIconCall != 0 && static_cast<int>(iconCalls_.size()) == failIconCall) {
      throw std::runtime_error("the sync application failed the icon call");
    }
    return iconAndMenuFor(node.inodeId);
  }
  void fetchFolder(const FolderFetchParams& params) override {
    std::lock_guard<std::mutex> guard(mutex_);
    fetches_.push_back(params);
  }

  std::vector<IconCall> iconCalls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return iconCalls_;
  }
  std::vector<FolderFetchParams> fetches() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fetches_;
  }
  // How many fetches of that folder were asked for.
  int fetchesOf(std::int64_t folderInodeId) const {
    int n = 0;
    for (const FolderFetchParams& params : fetches()) {
      n += params.folderInodeId == folderInodeId ? 1 : 0;
    }
    return n;
  }

  // Set before the code under test runs.
  int failIconCall = 0;
  CheckableMutex* engineMutex = nullptr;

 private:
  mutable std::mutex mutex_;  // guards iconCalls_, fetches_
  std::vector<IconCall> iconCalls_;
  std::vector<FolderFetchParams> fetches_;
};

// Keeps every enumeration answer and error sent to the extension, in order per kind, and drops
// the other calls. The waits use a condition variable with a time-out; none sleeps.
class EnumerationRecordingFpeSender : public NullFpeSender {
 public:
  struct FolderError {
    EnumerationRequest request;
    EnumerationError::type code;
  };

  void reportFolderEnumerationResponse(const EnumerationResponse& response) override {
    add([&] { folderResponses_.push_back(response); });
  }
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& response) override {
    add([&] { folderChangeResponses_.push_back(response); });
  }
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& response) override {
    add([&] { workingSetResponses_.push_back(response); });
  }
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse& response) override {
    add([&] { workingSetChangeResponses_.push_back(response); });
  }
  void reportFolderEnumerationError(const EnumerationRequest& request,
                                    const EnumerationError::type code) override {
    add([&] { folderErrors_.push_back({request, code}); });
  }
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& request) override {
    add([&] { folderChangeErrors_.push_back(request); });
  }
  void reportWorkingSetEnumerationError(const EnumerationRequest& request,
                                        const EnumerationError::type code) override {
    add([&] { workingSetErrors_.push_back({request, code}); });
  }
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& request) override {
    add([&] { workingSetChangeErrors_.push_back(request); });
  }

  // Copies of what was sent so far.
  std::vector<EnumerationResponse> folderResponses() const { return read(folderResponses_); }
  std::vector<ChangeEnumerationResponse> folderChangeResponses() const {
    return read(folderChangeResponses_);
  }
  std::vector<EnumerationResponse> workingSetResponses() const { return read(workingSetResponses_); }
  std::vector<ChangeEnumerationResponse> workingSetChangeResponses() const {
    return read(workingSetChangeResponses_);
  }
  std::vector<FolderError> folderErrors() const { return read(folderErrors_); }
  std::vector<ChangeEnumerationRequest> folderChangeErrors() const { return read(folderChangeErrors_); }
  std::vector<FolderError> workingSetErrors() const { return read(workingSetErrors_); }
  std::vector<ChangeEnumerationRequest> workingSetChangeErrors() const {
    return read(workingSetChangeErrors_);
  }
  // Every answer and error of all kinds.
  int total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return total_;
  }

  // Waits until `count` (a reading of this sender, e.g. [&] { return s.folderResponses().size(); })
  // reaches `n`, or the time-out passes; true when it did.
  template <typename Count>
  bool waitFor(Count count, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<std::size_t>(count()) >= n; });
  }
  bool waitForFolderResponses(std::size_t n) {
    return waitFor([this] { return folderResponses().size(); }, n);
  }
  bool waitForFolderErrors(std::size_t n) {
    return waitFor([this] { return folderErrors().size(); }, n);
  }
  bool waitForFolderChangeResponses(std::size_t n) {
    return waitFor([this] { return folderChangeResponses().size(); }, n);
  }
  bool waitForFolderChangeErrors(std::size_t n) {
    return waitFor([this] { return folderChangeErrors().size(); }, n);
  }
  bool waitForWorkingSetResponses(std::size_t n) {
    return waitFor([this] { return workingSetResponses().size(); }, n);
  }
  bool waitForWorkingSetErrors(std::size_t n) {
    return waitFor([this] { return workingSetErrors().size(); }, n);
  }
  bool waitForWorkingSetChangeResponses(std::size_t n) {
    return waitFor([this] { return workingSetChangeResponses().size(); }, n);
  }
  bool waitForWorkingSetChangeErrors(std::size_t n) {
    return waitFor([this] { return workingSetChangeErrors().size(); }, n);
  }

 private:
  void add(const std::function<void()>& store) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      store();
      ++total_;
    }
    std::lock_guard<std::mutex> wake(waitMutex_);
    cv_.notify_all();
  }
  template <typename T>
  T read(const T& list) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return list;
  }

  mutable std::mutex mutex_;  // guards the lists and total_
  std::vector<EnumerationResponse> folderResponses_;
  std::vector<ChangeEnumerationResponse> folderChangeResponses_;
  std::vector<EnumerationResponse> workingSetResponses_;
  std::vector<ChangeEnumerationResponse> workingSetChangeResponses_;
  std::vector<FolderError> folderErrors_;
  std::vector<ChangeEnumerationRequest> folderChangeErrors_;
  std::vector<FolderError> workingSetErrors_;
  std::vector<ChangeEnumerationRequest> workingSetChangeErrors_;
  int total_ = 0;
  std::mutex waitMutex_;  // pairs with cv_
  std::condition_variable cv_;
};

// Made before the parts, which send to them.
struct EnumerationDoubles {
  IconIpcSender icons;
  IdleProcessAggregator processes;
  RecordingDownloader downloader;
  std::shared_ptr<EnumerationRecordingFpeSender> extension =
      std::make_shared<EnumerationRecordingFpeSender>();
};

// The handler over the engine's real parts. Calls to the sync application go to `icons` unless
// another IPC sender is given (e.g. the engine's IpcSenderImpl to the stand-in sync
// application); answers to the extension go to `extension`. The engine mutex is free between
// calls: the enumeration handler's workers take it; the helpers take it while they work, and `locked()`
// gives a test the lock for the calls that expect it held. The handler is built last (start
// with a prepared paging tracker through `restart`) and destroyed first.
struct EnumerationHandlerFixture : LoggedTempDir,
                                   FpeCacheSurroundings,
                                   EnumerationDoubles,
                                   FpeLocalDataManagerParts {
  explicit EnumerationHandlerFixture(IpcSender* ipcSender = nullptr)
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()),
                                 ipcSender ? *ipcSender : icons, downloader, processes) {
    icons.engineMutex = &engineMutex;
    localDataManager = makeManager<FpeLocalDataManager>();
    restart(EnumerationPagingTracker());
  }
  ~EnumerationHandlerFixture() {
    enumerationHandler.reset();
    localDataManager.reset();
  }

  // Stops the handler (if any) and builds a new one that copies `tracker`.
  void restart(const EnumerationPagingTracker& tracker) {
    enumerationHandler.reset();
    enumerationHandler = std::make_unique<EnumerationHandler>(
        localDataManager, *tree, *factory, extension, ipc, *isMarkedForOffline, tracker, folderFetcher,
        *database, workingSetChangeTracker, deleteTombstoneManager, *handler, engineMutex, exitSignal);
  }

  CheckableMutexLock locked() { return CheckableMutexLock(engineMutex); }

  FSFolderPtr root() {
    CheckableMutexLock lock(engineMutex);
    return tree->getFileTree().getRootFolder();
  }
  // A folder stored with its rows, fetched unless told otherwise.
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name, bool fetched = true) {
    CheckableMutexLock lock(engineMutex);
    FSFolderPtr node = tree->addFolder(parent, name, {});
    if (fetched) {
      node->setFetched(FSTimePoint(std::chrono::seconds(clock.now())));
    }
    store(node);
    return node;
  }
  // A file stored with its rows and a cache record of `size` bytes, nothing downloaded.
  FSFilePtr file(const FSFolderPtr& parent, const std::string& name, std::uint64_t size = 4) {
    CheckableMutexLock lock(engineMutex);
    FSFilePtr node = tree->addFile(parent, name, {});
    cache->CoreCache::createCacheFile(*node, size);
    store(node);
    return node;
  }
  // `count` files "f0", "f1", ... under `parent`.
  std::vector<FSFilePtr> files(const FSFolderPtr& parent, int count) {
    std::vector<FSFilePtr> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(file(parent, "f" + std::to_string(i)));
    }
    return out;
  }

  static EnumerationRequest request(std::int64_t folderInodeId, std::int64_t pageMarker = 0,
                                    std::int64_t pageSize = 100,
                                    const std::string& enumerator = "enumerator") {
    EnumerationRequest r;
    r.folderInodeId = folderInodeId;
    r.pageMarker = pageMarker;
    r.suggestedPageSize = pageSize;
    r.enumeratorIdentifier = enumerator;
    return r;
  }
  static ChangeEnumerationRequest changeRequest(std::int64_t folderInodeId, std::int64_t syncAnchor,
                                                std::int64_t batchSize = 100,
                                                const std::string& enumerator = "enumerator") {
    ChangeEnumerationRequest r;
    r.folderInodeId = folderInodeId;
    r.syncAnchor = syncAnchor;
    r.suggestedBatchSize = batchSize;
    r.enumeratorIdentifier = enumerator;
    return r;
  }

  // How many log records hold `part` (at `atLeast` or above).
  int logCount(const std::string& part, logging::Level atLeast = logging::Level::trace) const {
    int n = 0;
    for (const auto& record : logs.records()) {
      n += record.level >= atLeast && record.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<FpeLocalDataManager> localDataManager;
  std::unique_ptr<EnumerationHandler> enumerationHandler;

 private:
  void store(const FSNodePtr& node) {
    TransactionsOnThread transactions(*database);
    handler->handleNodeAdded(node, false, boost::none);
    transactions.commit();
  }
};

}  // namespace kiv::test
