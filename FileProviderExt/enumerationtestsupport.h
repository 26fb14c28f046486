// The enumerators' tests' engine and framework: a scripted engine on real sockets that takes each
// request on FpeToTarnel and answers later on TarnelToFpe, from a sender queue of its own over one
// connection as the real engine does; observers that record what they were told; and a fixture
// with the extension's links and an enumerator manager whose clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/basefileproviderenumerator.h"
#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpcontainerenumerator.h"
#include "FileProviderExt/fpworkingsetenumerator.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "TarnelToFileProviderExtension.h"
#include "platform/foundation/plist.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::extension::test {

namespace fp = kiv::platform::fileprovider;

// Lies below 100, the default first inode of records(), so the folder does not share an inode with
// its children.
inline constexpr std::int64_t kFolder = 40;

// Page markers and sync anchors share this encoding: the manager builds both the next page and the
// reached anchor with anchorData, so tests can compare against it directly.
inline std::string le8(std::int64_t value) {
  return anchorData(value);
}

// The engine: records every request, lists folders it was given page by page, and sends its
// answers in order from one sender queue.
class EnumEngine : public FileProviderExtensionToTarnelNull {
 public:
  using Push = std::function<void(TarnelToFileProviderExtensionClient&)>;

  // Only keeps the path. The connection is made by the first push, so the engine can be built
  // before the extension listens on that socket.
  explicit EnumEngine(std::filesystem::path extensionSocket) : extensionSocket_(std::move(extensionSocket)) {}

  // Requests arrive on the server's threads while tests read from their own, so the handlers that
  // record something take the mutex first.
  void registerEnumerator(const std::string& identifier, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered.emplace_back(identifier, inodeId);
  }
  void unregisterEnumerator(const std::string& identifier, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    unregistered.emplace_back(identifier, inodeId);
  }
  // Records the request and answers it if the folder has a listing. A folder without one gets no
  // answer, which lets a test keep the request pending or push an answer of its own. Holding the
  // mutex here is harmless to the sender, because the answer is only queued.
  void enumerateFolderItemsAsync(const EnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    pageRequests.push_back(request);
    if (const auto it = listings.find(request.folderInodeId); it != listings.end()) {
      answerFromListing(request, it->second, false);
    }
  }
  // The working set has no folder inode, so its listing is kept under the key -1 whatever folder
  // the request names.
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    workingSetRequests.push_back(request);
    if (const auto it = listings.find(-1); it != listings.end()) {
      answerFromListing(request, it->second, true);
    }
  }
  // Change requests are recorded and not answered; the test sends the answer itself, for example
  // with pushChanges.
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    changeRequests.push_back(request);
  }
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    workingSetChangeRequests.push_back(request);
  }
  // Both anchor calls return the one atomic value, so a test moves folders and the working set
  // forward together, without taking the mutex.
  int64_t getItemSyncAnchor(const int64_t) override { return anchor; }
  int64_t getWorkingSetSyncAnchor() override { return anchor; }
  // Looks only in items, not in listings: a record that was listed as part of a folder must also
  // be put there to be found singly. An unknown inode is answered with the engine's own exception
  // type, so the client sees an error code.
  void getItem(TarnelToFpeNodeMetadata& out, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = items.find(inodeId);
    if (it == items.end()) {
      FpeOperationException e;
      e.errorCode = FSErrorCode::ITEM_DOESNT_EXIST;
      throw e;
    }
    out = it->second;
  }
  void sendTimeMetric(const int64_t inodeId, const int64_t duration, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    timeMetrics.push_back({inodeId, duration, name});
  }
  void sendEnumerationPageCountMetric(const int64_t inodeId, const int64_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    pageCounts.emplace_back(inodeId, count);
  }
  void sendMetricForNoSuchItemWithFailureReason(const std::string& reason,
                                                const std::string& module) override {
    std::lock_guard<std::mutex> lock(mutex);
    noSuchItemMetrics.emplace_back(reason, module);
  }

  // Sends a push after the ones before it.
  void push(Push call) {
    // The queue is serial, so answers leave in the order they were pushed. The block uses this,
    // which stays valid because the destructor waits for the queue.
    sender_->async([this, call = std::move(call)] {
      try {
        // Connects on the first push and keeps the connection for later ones. The channel and
        // client are touched only on the sender queue and therefore need no lock.
        if (!channel_.transport) {
          channel_ = ipc::createClient(extensionSocket_.string());
          channel_.transport->open();
          client_ = std::make_unique<TarnelToFileProviderExtensionClient>(channel_.protocol);
        }
        call(*client_);
      } catch (const std::exception& e) {
        // A failure fails the running test instead of escaping into the queue. Dropping the
        // channel makes the next push connect afresh and replace the client.
        ADD_FAILURE() << "push failed: " << e.what();
        channel_ = {};
      }
    });
  }
  // Waits until the pushes so far are sent.
  void drain() {
    // An empty block on the serial queue runs after the pushes queued before it, so its return
    // means that those have been carried out.
    sender_->sync([] {});
  }
  ~EnumEngine() override {
    // Closes on the sender queue, behind the pushes still queued. When this returns, no earlier
    // block is left that could use the engine's members.
    sender_->sync([this] {
      if (channel_.transport) {
        channel_.transport->close();
      }
    });
  }

  // Meant for the engine's own vectors, which server threads may be growing; the copy is made
  // under the lock. A caller must not already hold the mutex, as it is not recursive.
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(mutex);
    return v;
  }

  struct TimeMetric {
    int64_t inodeId;
    int64_t duration;
    std::string name;
  };

  // Guards the maps and vectors below. The handlers read listings and items under it, so a test
  // that changes them while requests are running must hold it too.
  std::mutex mutex;
  // Keyed by folder inode, with -1 for the working set.
  std::map<int64_t, std::vector<TarnelToFpeNodeMetadata>> listings;
  std::map<int64_t, TarnelToFpeNodeMetadata> items;
  std::atomic<int64_t> anchor{0};
  std::vector<std::pair<std::string, int64_t>> registered;
  std::vector<std::pair<std::string, int64_t>> unregistered;
  std::vector<EnumerationRequest> pageRequests;
  std::vector<EnumerationRequest> workingSetRequests;
  std::vector<ChangeEnumerationRequest> changeRequests;
  std::vector<ChangeEnumerationRequest> workingSetChangeRequests;
  std::vector<TimeMetric> timeMetrics;
  std::vector<std::pair<int64_t, int64_t>> pageCounts;
  std::vector<std::pair<std::string, std::string>> noSuchItemMetrics;

 private:
  // The engine's pages: `suggestedPageSize` records from marker × size on.
  void answerFromListing(const EnumerationRequest& request, const std::vector<TarnelToFpeNodeMetadata>& all,
                         bool workingSet) {
    EnumerationResponse response;
    const auto size = static_cast<std::size_t>(request.suggestedPageSize);
    // With 450 records and a size of 200, marker 1 gives records 200 to 399 and marker 2 gives 400
    // to 449. Both ends are clamped to the number of records, so a marker past the end gives an
    // empty page instead of a range outside the vector.
    const auto from = std::min(all.size(), static_cast<std::size_t>(request.pageMarker) * size);
    const auto to = std::min(all.size(), from + size);
    response.__set_items(
        {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)});
    // The page that reaches the last record is the final one: 400 records in pages of 200 finish
    // with marker 1, without an empty third page.
    response.__set_finished(to == all.size());
    response.__set_folderInodeId(request.folderInodeId);
    // Folder and identifier are echoed from the request, because the manager finds the waiting
    // observer by them.
    response.__set_enumeratorIdentifier(request.enumeratorIdentifier);
    // The response is captured by value, since the block runs after this handler may have
    // returned.
    push([response, workingSet](TarnelToFileProviderExtensionClient& c) {
      workingSet ? c.reportWorkingSetEnumerationResponse(response)
                 : c.reportFolderEnumerationResponse(response);
    });
  }

  const std::filesystem::path extensionSocket_;
  std::shared_ptr<kp::dispatch::Queue> sender_ = kp::dispatch::Queue::serial("engine_sender");
  ipc::ClientChannel channel_;
  std::unique_ptr<TarnelToFileProviderExtensionClient> client_;
};

// The engine's enumeration pushes, handed to the manager on its queue as the principal class does.
class EnumReports : public NullTarnelToFpeDelegate {
 public:
  // Weak, so this delegate does not keep the manager alive; a push that comes after the manager is
  // gone is dropped.
  std::weak_ptr<EnumeratorManager> manager;
  template <class F>
  void onManager(F&& f) {
    if (auto m = manager.lock()) {
      // Runs the report on the manager's queue and waits for it. The wait keeps the response
      // references valid inside the block, and m holds the manager until the report is done.
      m->queue().sync([&] { f(*m); });
    }
  }
  void reportFolderEnumerationResponse(const EnumerationResponse& r) override {
    onManager([&](EnumeratorManager& m) { m.reportFolderEnumerationResponse(r); });
  }
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& r) override {
    onManager([&](EnumeratorManager& m) { m.reportFolderChangeEnumerationResponse(r); });
  }
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& r) override {
    onManager([&](EnumeratorManager& m) { m.reportWorkingSetEnumerationResponse(r); });
  }
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse& r) override {
    onManager([&](EnumeratorManager& m) { m.reportWorkingSetChangeEnumerationResponse(r); });
  }
  void reportFolderEnumerationError(const EnumerationRequest& r, EnumerationError::type code) override {
    onManager([&](EnumeratorManager& m) { m.reportFolderEnumerationError(r, code); });
  }
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& r) override {
    onManager([&](EnumeratorManager& m) { m.reportFolderChangeEnumerationError(r); });
  }
  void reportWorkingSetEnumerationError(const EnumerationRequest& r, EnumerationError::type code) override {
    onManager([&](EnumeratorManager& m) { m.reportWorkingSetEnumerationError(r, code); });
  }
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& r) override {
    onManager([&](EnumeratorManager& m) { m.reportWorkingSetChangeEnumerationError(r); });
  }
};

// What one observer was told; every call is counted so that a second ending shows.
class EnumRecorder {
 public:
  // Runs the change under the lock and then wakes the waiter, so all that an observer call wrote
  // is visible once awaitEnds returns. The change must not call add again, as the mutex is not
  // recursive.
  void add(std::function<void()> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    record();
    changed_.notify_all();
  }
  // Returns true as soon as at least n endings have been counted, even if they came before the
  // call, and false on timeout. A test for a single ending should therefore also compare ends
  // itself.
  bool awaitEnds(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ends >= n; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // Counts successful endings and errors alike.
  int ends = 0;
  std::vector<std::string> identifiers;
  std::optional<fp::Error> error;
};

class PageRecorder : public fp::EnumerationObserver, public EnumRecorder {
 public:
  // Passing no value makes the observer suggest no page size.
  explicit PageRecorder(std::optional<std::int64_t> suggested = 200) : suggested_(suggested) {}
  void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override {
    add([&] {
      ++itemCalls;
      for (const auto& item : items) {
        identifiers.push_back(item->itemIdentifier());
      }
    });
  }
  void finishEnumeratingUpToPage(const std::optional<fp::Page>& page) override {
    add([&] {
      ++ends;
      // No page means that the enumeration is complete; otherwise this is the page to ask for
      // next.
      nextPage = page;
    });
  }
  void finishEnumeratingWithError(const fp::Error& e) override {
    add([&] {
      ++ends;
      error = e;
    });
  }
  std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }
  std::string description() const override { return "<page observer>"; }

  // Counts deliveries, not items. An empty page leaves it unchanged, because the manager skips the
  // items call when the engine returned no records.
  int itemCalls = 0;
  std::optional<fp::Page> nextPage;

 private:
  std::optional<std::int64_t> suggested_;
};

class ChangeRecorder : public fp::ChangeObserver, public EnumRecorder {
 public:
  void didUpdateItems(const std::vector<fp::ItemPtr>& items) override {
    add([&] {
      // Updated items go into the shared identifiers list and deletions into deleted, so a test
      // can tell them apart. Both lists grow over several calls.
      for (const auto& item : items) {
        identifiers.push_back(item->itemIdentifier());
      }
    });
  }
  void didDeleteItemsWithIdentifiers(const std::vector<fp::ItemIdentifier>& ids) override {
    add([&] { deleted.insert(deleted.end(), ids.begin(), ids.end()); });
  }
  void finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor& a, bool more) override {
    add([&] {
      ++ends;
      // Kept even when no items were delivered, so a test can check the anchor of an answer whose
      // changes were ignored.
      anchor = a;
      moreComing = more;
    });
  }
  void finishEnumeratingWithError(const fp::Error& e) override {
    add([&] {
      ++ends;
      error = e;
    });
  }
  std::string description() const override { return "<change observer>"; }

  std::vector<std::string> deleted;
  std::optional<fp::SyncAnchor> anchor;
  bool moreComing = false;
};

// records(40, 3) gives inodes 100, 101 and 102 with the names f0, f1 and f2, all under parent 40.
// Another first inode keeps a second batch apart, though its names start at f0 again.
inline std::vector<TarnelToFpeNodeMetadata> records(std::int64_t parent, int count,
                                                    std::int64_t firstInode = 100) {
  std::vector<TarnelToFpeNodeMetadata> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(tarnelRecord(firstInode + i, parent, "f" + std::to_string(i)));
  }
  return all;
}

class EnumerationTest : public ::testing::Test {
 protected:
  EnumerationTest() {
    domain_.identifier = "kiv";
    domain_.displayName = ItemManagerHost::kDisplayName;
    // The clock reads now_, so durations move only when a test changes it.
    manager_ =
        std::make_shared<EnumeratorManager>(host_.ipcManager, std::make_shared<IWorkItems>(host_.ipcManager),
                                            host_.factory, domain_, [this] { return now_.load(); });
    // The reports learn of the manager, and the IPC manager of the reports, before the links are
    // connected; a push that came earlier would find no one to take it.
    reports_->manager = manager_;
    host_.ipcManager->setTarnelToFpeServerDelegate(reports_);
    host_.connect();
  }
  // Stops the server while the engine and the other members still exist, so no request is served
  // during their destruction.
  ~EnumerationTest() override { engineServer_->stop(); }

  std::shared_ptr<fp::Enumerator> enumerator(const std::string& container) {
    return manager_->enumeratorForContainerItemIdentifier(container, fp::Request{"Finder", false});
  }
  // One page call, waited for.
  std::shared_ptr<PageRecorder> page(fp::Enumerator& e, const fp::Page& p,
                                     std::optional<std::int64_t> size = 200) {
    auto observer = std::make_shared<PageRecorder>(size);
    e.enumerateItems(observer, p);
    // A missing ending fails the test but does not stop it; the observer is returned either way,
    // then with ends still 0.
    EXPECT_TRUE(observer->awaitEnds(1));
    return observer;
  }
  // Returns without waiting, unlike page(): the engine records change requests without answering,
  // so the test must push an answer and then wait for the ending.
  std::shared_ptr<ChangeRecorder> changes(fp::Enumerator& e, std::int64_t from) {
    auto observer = std::make_shared<ChangeRecorder>();
    e.enumerateChanges(observer, le8(from));
    return observer;
  }
  // The manager's maps have no lock of their own, so tests read its state on its queue.
  template <class F>
  auto onManager(F&& f) {
    return manager_->queue().syncValue(std::forward<F>(f));
  }
  // The identifier must be that of the waiting request for the manager to find its observer. The
  // items are delivered only if curr is greater than the anchor the request started from.
  void pushChanges(bool workingSet, std::int64_t folder, const std::string& identifier, std::int64_t curr,
                   std::vector<TarnelToFpeNodeMetadata> updated, std::vector<int64_t> deleted,
                   bool finished = true) {
    ChangeEnumerationResponse r;
    r.__set_updatedItems(std::move(updated));
    r.__set_deletedItems(std::move(deleted));
    r.__set_currSyncAnchor(curr);
    r.__set_finished(finished);
    r.__set_folderInodeId(folder);
    r.__set_enumeratorIdentifier(identifier);
    engine_->push([r, workingSet](TarnelToFileProviderExtensionClient& c) {
      workingSet ? c.reportWorkingSetChangeEnumerationResponse(r)
                 : c.reportFolderChangeEnumerationResponse(r);
    });
  }

  LogLines log_;
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  // Created before the server below, whose processor wraps it. The container directory and its
  // environment variable come first, since the socket path is built from them.
  std::shared_ptr<EnumEngine> engine_ = std::make_shared<EnumEngine>(container_.path() / ".Kiv_TarnelToFpe");
  std::shared_ptr<ThriftService> engineServer_ =
      ThriftService::start("FpeToTarnel", ItemManagerHost::kDisplayName,
                           std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
  SyncServer syncServer_{container_.path() / "s", std::make_shared<ShellToSyncNull>()};
  ItemManagerHost host_;
  fp::Domain domain_;
  // Seconds, as the manager divides by 60: moving it from 1000 to 1120 makes a duration of two
  // minutes. Atomic because the test sets it while the manager's queue reads it.
  std::atomic<double> now_{1000};
  std::shared_ptr<EnumReports> reports_ = std::make_shared<EnumReports>();
  std::shared_ptr<EnumeratorManager> manager_;
};

}  // namespace kiv::extension::test
