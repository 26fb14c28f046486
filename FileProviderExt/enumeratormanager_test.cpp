// The enumerators and their manager on the extension's links against a scripted engine on real
// sockets: the engine takes each request on FpeToTarnel and answers later on TarnelToFpe, from a
// sender queue of its own over one connection, as the real engine does.
#include "FileProviderExt/enumeratormanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FileProviderExt/basefileproviderenumerator.h"
#include "FileProviderExt/fpcontainerenumerator.h"
#include "FileProviderExt/fpworkingsetenumerator.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/itemtestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "TarnelToFileProviderExtension.h"
#include "platform/foundation/plist.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using std::chrono::seconds;

constexpr std::int64_t kFolder = 40;

std::string le8(std::int64_t value) {
  return anchorData(value);
}

// The engine: records every request, lists folders it was given page by page, and sends its
// answers in order from one sender queue.
class EnumEngine : public FileProviderExtensionToTarnelNull {
 public:
  using Push = std::function<void(TarnelToFileProviderExtensionClient&)>;

  explicit EnumEngine(std::filesystem::path extensionSocket) : extensionSocket_(std::move(extensionSocket)) {}

  void registerEnumerator(const std::string& identifier, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered.emplace_back(identifier, inodeId);
  }
  void unregisterEnumerator(const std::string& identifier, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    unregistered.emplace_back(identifier, inodeId);
  }
  void enumerateFolderItemsAsync(const EnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    pageRequests.push_back(request);
    if (const auto it = listings.find(request.folderInodeId); it != listings.end()) {
      answerFromListing(request, it->second, false);
    }
  }
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    workingSetRequests.push_back(request);
    if (const auto it = listings.find(-1); it != listings.end()) {
      answerFromListing(request, it->second, true);
    }
  }
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    changeRequests.push_back(request);
  }
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    workingSetChangeRequests.push_back(request);
  }
  int64_t getItemSyncAnchor(const int64_t) override { return anchor; }
  int64_t getWorkingSetSyncAnchor() override { return anchor; }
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
    sender_->async([this, call = std::move(call)] {
      try {
        if (!channel_.transport) {
          channel_ = ipc::createClient(extensionSocket_.string());
          channel_.transport->open();
          client_ = std::make_unique<TarnelToFileProviderExtensionClient>(channel_.protocol);
        }
        call(*client_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "push failed: " << e.what();
        channel_ = {};
      }
    });
  }
  // Waits until the pushes so far are sent.
  void drain() {
    sender_->sync([] {});
  }
  ~EnumEngine() override {
    sender_->sync([this] {
      if (channel_.transport) {
        channel_.transport->close();
      }
    });
  }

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

  std::mutex mutex;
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
    const auto from = std::min(all.size(), static_cast<std::size_t>(request.pageMarker) * size);
    const auto to = std::min(all.size(), from + size);
    response.__set_items(
        {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)});
    response.__set_finished(to == all.size());
    response.__set_folderInodeId(request.folderInodeId);
    response.__set_enumeratorIdentifier(request.enumeratorIdentifier);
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
class EnumReports : public test::NullTarnelToFpeDelegate {
 public:
  std::weak_ptr<EnumeratorManager> manager;
  template <class F>
  void onManager(F&& f) {
    if (auto m = manager.lock()) {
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
  void add(std::function<void()> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    record();
    changed_.notify_all();
  }
  bool awaitEnds(int n, std::chrono::milliseconds timeout = seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ends >= n; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int ends = 0;
  std::vector<std::string> identifiers;
  std::optional<fp::Error> error;
};

class PageRecorder : public fp::EnumerationObserver, public EnumRecorder {
 public:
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

  int itemCalls = 0;
  std::optional<fp::Page> nextPage;

 private:
  std::optional<std::int64_t> suggested_;
};

class ChangeRecorder : public fp::ChangeObserver, public EnumRecorder {
 public:
  void didUpdateItems(const std::vector<fp::ItemPtr>& items) override {
    add([&] {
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

std::vector<TarnelToFpeNodeMetadata> records(std::int64_t parent, int count, std::int64_t firstInode = 100) {
  std::vector<TarnelToFpeNodeMetadata> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(test::tarnelRecord(firstInode + i, parent, "f" + std::to_string(i)));
  }
  return all;
}

class EnumeratorManagerTest : public ::testing::Test {
 protected:
  EnumeratorManagerTest() {
    domain_.identifier = "kiv";
    domain_.displayName = test::ItemManagerHost::kDisplayName;
    manager_ = std::make_shared<EnumeratorManager>(host_.ipcManager,
                                                   std::make_shared<IWorkManager>(host_.ipcManager),
                                                   host_.factory, domain_, [this] { return now_.load(); });
    reports_->manager = manager_;
    host_.ipcManager->setTarnelToFpeServerDelegate(reports_);
    host_.connect();
  }
  ~EnumeratorManagerTest() override { engineServer_->stop(); }

  std::shared_ptr<fp::Enumerator> enumerator(const std::string& container) {
    return manager_->enumeratorForContainerItemIdentifier(container, fp::Request{"Finder", false});
  }
  // One page call, waited for.
  std::shared_ptr<PageRecorder> page(fp::Enumerator& e, const fp::Page& p,
                                     std::optional<std::int64_t> size = 200) {
    auto observer = std::make_shared<PageRecorder>(size);
    e.enumerateItems(observer, p);
    EXPECT_TRUE(observer->awaitEnds(1));
    return observer;
  }
  std::shared_ptr<ChangeRecorder> changes(fp::Enumerator& e, std::int64_t from) {
    auto observer = std::make_shared<ChangeRecorder>();
    e.enumerateChanges(observer, le8(from));
    return observer;
  }
  template <class F>
  auto onManager(F&& f) {
    return manager_->queue().syncValue(std::forward<F>(f));
  }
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

  test::LogLines log_;
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  std::shared_ptr<EnumEngine> engine_ = std::make_shared<EnumEngine>(container_.path() / ".Kiv_TarnelToFpe");
  std::shared_ptr<ThriftService> engineServer_ =
      ThriftService::start("FpeToTarnel", test::ItemManagerHost::kDisplayName,
                           std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
  test::SyncServer syncServer_{container_.path() / "s", std::make_shared<ShellToSyncNull>()};
  test::ItemManagerHost host_;
  fp::Domain domain_;
  std::atomic<double> now_{1000};
  std::shared_ptr<EnumReports> reports_ = std::make_shared<EnumReports>();
  std::shared_ptr<EnumeratorManager> manager_;
};

TEST_F(EnumeratorManagerTest, ListsAFolderPageByPageWithLittleEndianMarkersThenTheEnd) {
  engine_->listings[kFolder] = records(kFolder, 450);
  auto folder = enumerator(std::to_string(kFolder));
  auto* container = dynamic_cast<FPContainerEnumerator*>(folder.get());
  ASSERT_NE(container, nullptr);
  const auto identifier = container->enumeratorIdentifier();
  EXPECT_EQ(identifier.size(), 36u);
  EXPECT_EQ(identifier.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(engine_->copy(engine_->registered),
            (std::vector<std::pair<std::string, int64_t>>{{identifier, kFolder}}));

  std::vector<std::size_t> sizes;
  std::vector<std::optional<fp::Page>> nextPages;
  fp::Page next = fp::initialPageSortedByDate();
  for (int i = 0; i < 5; ++i) {
    auto observer = page(*folder, next);
    ASSERT_FALSE(observer->error);
    EXPECT_EQ(observer->ends, 1);
    EXPECT_EQ(observer->itemCalls, 1);
    sizes.push_back(observer->identifiers.size());
    nextPages.push_back(observer->nextPage);
    if (i == 0) {
      EXPECT_EQ(observer->identifiers.front(), "100");
    }
    if (!observer->nextPage) {
      break;
    }
    next = *observer->nextPage;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(nextPages,
            (std::vector<std::optional<fp::Page>>{std::string("\x01\0\0\0\0\0\0\0", 8),
                                                  std::string("\x02\0\0\0\0\0\0\0", 8), std::nullopt}));
  const auto sent = engine_->copy(engine_->pageRequests);
  ASSERT_EQ(sent.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].pageMarker, i);
    EXPECT_EQ(sent[i].suggestedPageSize, 200);
    EXPECT_EQ(sent[i].folderInodeId, kFolder);
    EXPECT_EQ(sent[i].enumeratorIdentifier, identifier);
  }
  EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 0u);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !engine_->copy(engine_->pageCounts).empty(); }));
  EXPECT_EQ(engine_->copy(engine_->pageCounts), (std::vector<std::pair<int64_t, int64_t>>{{kFolder, 3}}));

  folder->invalidate();
  EXPECT_EQ(engine_->copy(engine_->unregistered),
            (std::vector<std::pair<std::string, int64_t>>{{identifier, kFolder}}));
}

TEST_F(EnumeratorManagerTest, PageSizeComesFromTheOverrideTheObserverOrTheDefault) {
  engine_->listings[-1] = records(2, 3);
  struct Case {
    std::optional<std::int64_t> override;
    std::optional<std::int64_t> suggested;
    std::int64_t sent;
  };
  const std::vector<Case> cases = {{50, 120, 50},
                                   {0, 120, 120},
                                   {std::nullopt, 120, 120},
                                   {-4, std::nullopt, 200},
                                   {std::nullopt, std::nullopt, 200}};
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    kp::Dict config;
    if (cases[i].override) {
      config["FpeEnumerationPageSizeOverride"] = kp::Value(*cases[i].override);
      config["FpeEnumerationBatchSizeOverride"] = kp::Value(*cases[i].override);
    }
    kp::writePlistAtomic(container_.path() / "config.plist", config);
    auto observer = page(*workingSet, fp::initialPageSortedByName(), cases[i].suggested);
    EXPECT_FALSE(observer->error) << i;
    const auto sent = engine_->copy(engine_->workingSetRequests);
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().suggestedPageSize, cases[i].sent) << i;
    EXPECT_EQ(sent.back().folderInodeId, -1);
    EXPECT_EQ(sent.back().pageMarker, 0);
  }
  // The batch size follows the same rule (the last case: no override, no wish).
  auto observer = changes(*workingSet, 0);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return engine_->copy(engine_->workingSetChangeRequests).size() == 1; }));
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests)[0].suggestedBatchSize, 200);
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests)[0].syncAnchor, 0);
}

// The bookkeeping of one folder's page requests, step by step, on the manager's queue.
TEST_F(EnumeratorManagerTest, FolderRunsAreCountedAndEachRequestIsAnsweredOnce) {
  enum Kind { Add, Answer, Fail, Error };
  struct Step {
    Kind kind;
    std::string enumerator;
    std::int64_t marker;
    bool finishedOrAccepted;  // Answer: finished; Add: registered
    std::optional<std::int64_t> count;
    std::size_t pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two pages of one enumerator",
       {{Add, "A", 0, true, 1, 1},
        {Answer, "A", 0, false, 1, 0},
        {Add, "A", 1, true, 1, 1},
        {Answer, "A", 1, true, std::nullopt, 0}}},
      {"two enumerators from marker 0",
       {{Add, "A", 0, true, 1, 1},
        {Add, "B", 0, true, 2, 2},
        {Answer, "A", 0, true, 1, 1},
        {Answer, "B", 0, true, std::nullopt, 0}}},
      {"a first request with a non-zero marker counts one run that its failure keeps",
       {{Add, "A", 3, true, 1, 1}, {Fail, "A", 3, true, 1, 0}}},
      {"a failed first page ends the run",
       {{Add, "A", 0, true, 1, 1}, {Fail, "A", 0, true, std::nullopt, 0}}},
      {"an error ends the run but not the other enumerator's",
       {{Add, "A", 0, true, 1, 1},
        {Add, "B", 0, true, 2, 2},
        {Error, "A", 0, true, 1, 1},
        {Answer, "B", 0, true, std::nullopt, 0}}},
      {"an overlapping request of one enumerator is refused, the pending one kept",
       {{Add, "A", 0, true, 1, 1}, {Add, "A", 1, false, 1, 1}, {Answer, "A", 0, true, std::nullopt, 0}}},
  };
  const std::int64_t folder = 77;
  auto base =
      std::make_shared<BaseFileProviderEnumerator>("77", host_.ipcManager, 200, 200, host_.factory, false);
  for (const auto& c : cases) {
    std::map<std::string, std::shared_ptr<PageRecorder>> waiting;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i);
      EnumerationRequest request;
      request.__set_folderInodeId(folder);
      request.__set_pageMarker(step.marker);
      request.__set_enumeratorIdentifier(step.enumerator);
      EnumerationResponse response;
      response.__set_finished(step.finishedOrAccepted);
      response.__set_folderInodeId(folder);
      response.__set_enumeratorIdentifier(step.enumerator);
      auto observer = waiting[step.enumerator];
      switch (step.kind) {
        case Add: {
          auto added = std::make_shared<PageRecorder>();
          EXPECT_EQ(onManager([&] {
                      return manager_->addFolderEnumerationInfo(folder, step.enumerator, base, added,
                                                                step.marker);
                    }),
                    step.finishedOrAccepted)
              << where;
          if (step.finishedOrAccepted) {
            waiting[step.enumerator] = added;
          }
          break;
        }
        case Answer:
          manager_->queue().sync([&] { manager_->reportFolderEnumerationResponse(response); });
          EXPECT_EQ(observer->ends, 1) << where;
          EXPECT_EQ(observer->itemCalls, 0) << where;
          EXPECT_EQ(observer->nextPage,
                    step.finishedOrAccepted ? std::nullopt : std::optional(le8(step.marker + 1)))
              << where;
          break;
        case Fail:
          EXPECT_TRUE(onManager([&] { return manager_->removeFolderEnumeratorInfo(request, observer); }))
              << where;
          EXPECT_FALSE(onManager([&] { return manager_->removeFolderEnumeratorInfo(request, observer); }))
              << where;
          break;
        case Error:
          manager_->queue().sync(
              [&] { manager_->reportFolderEnumerationError(request, EnumerationError::UNKNOWN); });
          ASSERT_TRUE(observer->error) << where;
          EXPECT_EQ(observer->ends, 1) << where;
          break;
      }
      EXPECT_EQ(onManager([&] { return manager_->folderEnumerationCount(folder); }), step.count) << where;
      EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(folder); }), step.pending)
          << where;
    }
    manager_->cancelAllPendingEnumerations(FpeError::serverUnreachable());
  }
  EXPECT_EQ(log_.count("Tarnel returned 0 items"), 6);
}

// Answers that are not the pending request's own leave it waiting, with a line that says why.
TEST_F(EnumeratorManagerTest, AnswersThatAreNotTheRequestsOwnAreDropped) {
  auto base =
      std::make_shared<BaseFileProviderEnumerator>("40", host_.ipcManager, 200, 200, host_.factory, false);
  auto observer = std::make_shared<PageRecorder>();
  auto changeObserver = std::make_shared<ChangeRecorder>();
  manager_->queue().sync([&] {
    ASSERT_TRUE(manager_->addFolderEnumerationInfo(kFolder, "E", base, observer, 2));
    ASSERT_TRUE(manager_->addWorkingSetChangesEnumerationInfo("W", base, changeObserver, 5));
  });
  auto response = [](std::int64_t folder, const std::string& identifier) {
    EnumerationResponse r;
    r.__set_finished(true);
    r.__set_folderInodeId(folder);
    r.__set_enumeratorIdentifier(identifier);
    return r;
  };
  auto request = [](std::int64_t folder, const std::string& identifier, std::int64_t marker) {
    EnumerationRequest r;
    r.__set_folderInodeId(folder);
    r.__set_pageMarker(marker);
    r.__set_enumeratorIdentifier(identifier);
    return r;
  };
  ChangeEnumerationRequest staleChange;
  staleChange.__set_folderInodeId(-1);
  staleChange.__set_syncAnchor(4);
  staleChange.__set_enumeratorIdentifier("W");
  const std::vector<std::pair<std::function<void()>, std::string>> answers = {
      {[&] { manager_->reportFolderEnumerationResponse(EnumerationResponse()); },
       "Dropping reportFolderEnumerationResponse: no enumeration record"},
      {[&] { manager_->reportFolderEnumerationResponse(response(-40, "E")); },
       "Dropping reportFolderEnumerationResponse: negative folderInodeId -40"},
      {[&] { manager_->reportFolderEnumerationResponse(response(kFolder, "Z")); },
       "Unknown enumerator Identifier: Z"},
      {[&] { manager_->reportFolderEnumerationResponse(response(41, "E")); }, "Unknown folderInodeId: 41"},
      {[&] { manager_->reportFolderEnumerationError(request(kFolder, "E", 1), EnumerationError::UNKNOWN); },
       "Dropping reportFolderEnumerationError for page marker 1: the pending request has page marker 2"},
      {[&] { manager_->reportWorkingSetChangeEnumerationError(staleChange); },
       "Dropping reportWorkingSetChangeEnumerationError for sync anchor 4: the pending request has sync "
       "anchor 5"},
      {[&] { manager_->reportWorkingSetChangeEnumerationError(ChangeEnumerationRequest()); },
       "Dropping reportWorkingSetChangeEnumerationError: no enumeration record"},
  };
  for (const auto& [answer, line] : answers) {
    manager_->queue().sync(answer);
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  EXPECT_EQ(observer->ends + changeObserver->ends, 0);
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 1u);
  EXPECT_TRUE(onManager([&] { return manager_->hasWorkingSetChangesEnumeration(); }));

  // A domain that is disconnected drops even the right answer, and the entry stays.
  fp::Domain disconnected = domain_;
  disconnected.isDisconnected = true;
  auto offline = std::make_shared<EnumeratorManager>(host_.ipcManager, nullptr, host_.factory, disconnected);
  auto waitingOffline = std::make_shared<PageRecorder>();
  offline->queue().sync([&] {
    offline->addFolderEnumerationInfo(kFolder, "E", base, waitingOffline, 0);
    offline->reportFolderEnumerationResponse(response(kFolder, "E"));
  });
  EXPECT_EQ(log_.count("Skipping reportFolderEnumerationResponse due to domain disconnected"), 1);
  EXPECT_EQ(waitingOffline->ends, 0);
  EXPECT_EQ(offline->queue().syncValue([&] { return offline->pendingFolderEnumerations(kFolder); }), 1u);
}

TEST_F(EnumeratorManagerTest, EngineErrorCodesBecomeFileProviderErrors) {
  struct Case {
    EnumerationError::type engineCode;
    std::int64_t code;
  };
  const std::vector<Case> cases = {{EnumerationError::MARKER_EXPIRED, -1002},
                                   {EnumerationError::NO_SUCH_ITEM, -1005},
                                   {EnumerationError::UNKNOWN, -1004},
                                   {static_cast<EnumerationError::type>(7), -1004}};
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const bool ws : {false, true}) {
      auto observer = std::make_shared<PageRecorder>();
      (ws ? workingSet : folder)->enumerateItems(observer, fp::initialPageSortedByName());
      auto& sentList = ws ? engine_->workingSetRequests : engine_->pageRequests;
      ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(sentList).size() == i + 1; }));
      const auto request = engine_->copy(sentList).back();
      const auto code = cases[i].engineCode;
      engine_->push([request, code, ws](TarnelToFileProviderExtensionClient& c) {
        ws ? c.reportWorkingSetEnumerationError(request, code)
           : c.reportFolderEnumerationError(request, code);
      });
      ASSERT_TRUE(observer->awaitEnds(1));
      ASSERT_TRUE(observer->error);
      EXPECT_EQ(observer->error->domain, fp::kFileProviderErrorDomain);
      EXPECT_EQ(observer->error->code, cases[i].code) << i;
    }
    EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  }
}

TEST_F(EnumeratorManagerTest, ChangesAreDeliveredOnlyWhenTheAnchorMoves) {
  auto folder = enumerator(std::to_string(kFolder));
  const auto identifier = dynamic_cast<FPContainerEnumerator&>(*folder).enumeratorIdentifier();
  auto awaitRequests = [&](std::size_t n) {
    return kiv::test::waitUntil([&] { return engine_->copy(engine_->changeRequests).size() == n; });
  };

  auto moved = changes(*folder, 7);
  ASSERT_TRUE(awaitRequests(1));
  const auto sent = engine_->copy(engine_->changeRequests)[0];
  EXPECT_EQ(sent.syncAnchor, 7);
  EXPECT_EQ(sent.folderInodeId, kFolder);
  EXPECT_EQ(sent.suggestedBatchSize, 200);
  EXPECT_EQ(log_.count("prevSyncAnchor 7"), 1);
  pushChanges(false, kFolder, identifier, 9, {test::tarnelRecord(41, kFolder, "n")}, {42, -3, 0});
  ASSERT_TRUE(moved->awaitEnds(1));
  EXPECT_EQ(moved->identifiers, std::vector<std::string>{"41"});
  EXPECT_EQ(moved->deleted, std::vector<std::string>{"42"});
  EXPECT_EQ(moved->anchor, le8(9));
  EXPECT_FALSE(moved->moreComing);

  // The same anchor: nothing delivered, the engine's anchor passed on; more to come.
  auto same = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(2));
  pushChanges(false, kFolder, identifier, 9, {test::tarnelRecord(43, kFolder, "m")}, {44}, false);
  ASSERT_TRUE(same->awaitEnds(1));
  EXPECT_TRUE(same->identifiers.empty());
  EXPECT_TRUE(same->deleted.empty());
  EXPECT_EQ(same->anchor, le8(9));
  EXPECT_TRUE(same->moreComing);
  EXPECT_EQ(log_.count("currSyncAnchor: 9, prevSyncAnchor: 9, ignoring"), 1);

  // The engine's refusal carries no code: -1004. An anchor below 0 cannot be continued: -1002.
  auto refused = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(3));
  const auto third = engine_->copy(engine_->changeRequests)[2];
  engine_->push(
      [third](TarnelToFileProviderExtensionClient& c) { c.reportFolderChangeEnumerationError(third); });
  ASSERT_TRUE(refused->awaitEnds(1));
  EXPECT_EQ(refused->error->code, fp::code::kServerUnreachable);
  auto negative = changes(*folder, 9);
  ASSERT_TRUE(awaitRequests(4));
  pushChanges(false, kFolder, identifier, -5, {}, {});
  ASSERT_TRUE(negative->awaitEnds(1));
  EXPECT_EQ(negative->error->code, fp::code::kSyncAnchorExpired);

  // The working set's changes, by its own slot.
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto ws = changes(*workingSet, 3);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return engine_->copy(engine_->workingSetChangeRequests).size() == 1; }));
  pushChanges(true, -1, dynamic_cast<FPWorkingSetEnumerator&>(*workingSet).enumeratorIdentifier(), 4, {},
              {55});
  ASSERT_TRUE(ws->awaitEnds(1));
  EXPECT_EQ(ws->deleted, std::vector<std::string>{"55"});
  EXPECT_EQ(ws->anchor, le8(4));

  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->timeMetrics).size() == 2; }));
  const auto metrics = engine_->copy(engine_->timeMetrics);
  EXPECT_EQ(metrics[0].name, "FPE_FOLDER_CHANGE_ENUMERATION_DURATION");
  EXPECT_EQ(metrics[1].name, "FPE_WORKING_SET_CHANGE_ENUMERATION_DURATION");
}

TEST_F(EnumeratorManagerTest, TrashInvalidIdentifiersAndTheWorkingSet) {
  try {
    enumerator(fp::kTrashContainerItemIdentifier);
    ADD_FAILURE() << "the trash has an enumerator";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), fp::kCocoaErrorDomain);
    EXPECT_EQ(e.code(), 3328);
  }
  for (const std::string identifier : {"abc", "9223372036854775808"}) {
    try {
      enumerator(identifier);
      ADD_FAILURE() << identifier;
    } catch (const FpeError& e) {
      EXPECT_EQ(e.code(), fp::code::kNoSuchItem);
      EXPECT_EQ(e.userInfo().at(kNonExistentItemIdentifierKey), identifier);
    }
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->noSuchItemMetrics).size() == 2; }));
  EXPECT_EQ(engine_->copy(engine_->noSuchItemMetrics)[0],
            (std::pair<std::string, std::string>{
                "INVALID_ITEM_IDENTIFIER",
                "FPContainerEnumerator.init(enumeratorManager:enumeratedItemIdentifier:ipcManager:"
                "fileProviderItemFactory:enumeratedItemIsIWorkFile:)"}));

  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  ASSERT_NE(dynamic_cast<FPWorkingSetEnumerator*>(workingSet.get()), nullptr);
  workingSet->invalidate();
  EXPECT_TRUE(engine_->copy(engine_->registered).empty());
  EXPECT_TRUE(engine_->copy(engine_->unregistered).empty());

  // An iWork document enumerates as itself.
  engine_->items[50] = test::tarnelRecord(50, 2, "deck.key");
  engine_->items[51] = test::tarnelRecord(51, 2, "notes.txt", ItemType::FOLDER);
  EXPECT_TRUE(dynamic_cast<FPContainerEnumerator&>(*enumerator("50")).base()->enumeratedItemIsIWorkFile());
  EXPECT_FALSE(dynamic_cast<FPContainerEnumerator&>(*enumerator("51")).base()->enumeratedItemIsIWorkFile());
}

TEST_F(EnumeratorManagerTest, CurrentSyncAnchorsAreEightLittleEndianBytes) {
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (const std::int64_t anchor : {42, -1}) {
    engine_->anchor = anchor;
    for (auto* e : {folder.get(), workingSet.get()}) {
      int calls = 0;
      std::optional<fp::SyncAnchor> answer;
      e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
        ++calls;
        answer = std::move(a);
      });
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(answer, anchor == 42 ? std::optional(std::string("\x2a\0\0\0\0\0\0\0", 8)) : std::nullopt);
    }
  }
}

TEST_F(EnumeratorManagerTest, WithTheEngineUnreachableEveryCallEndsWithMinus1004) {
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  engineServer_->stop();

  for (auto* e : {folder.get(), workingSet.get()}) {
    auto observer = page(*e, fp::initialPageSortedByName());
    ASSERT_TRUE(observer->error);
    EXPECT_EQ(observer->error->code, fp::code::kServerUnreachable);
    auto change = changes(*e, 1);
    ASSERT_TRUE(change->awaitEnds(1));
    EXPECT_EQ(change->error->code, fp::code::kServerUnreachable);
    bool noAnchor = false;
    e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { noAnchor = !a; });
    EXPECT_TRUE(noAnchor);
  }
  EXPECT_FALSE(onManager([&] { return manager_->folderEnumerationCount(kFolder); }));
  EXPECT_EQ(onManager([&] { return manager_->pendingFolderEnumerations(kFolder); }), 0u);
  EXPECT_FALSE(onManager(
      [&] { return manager_->hasWorkingSetEnumeration() || manager_->hasWorkingSetChangesEnumeration(); }));

  folder->invalidate();
  EXPECT_TRUE(log_.startsWith("unregisterEnumerator: Error "));
  try {
    enumerator("41");
    ADD_FAILURE() << "an enumerator without the engine";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.code(), fp::code::kServerUnreachable);
  }
}

TEST_F(EnumeratorManagerTest, OverlappingRequestsAreEachAnsweredOnce) {
  auto first = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto second = enumerator(fp::kWorkingSetContainerItemIdentifier);
  auto folder = enumerator(std::to_string(kFolder));
  const auto firstId = dynamic_cast<FPWorkingSetEnumerator&>(*first).enumeratorIdentifier();
  const auto secondId = dynamic_cast<FPWorkingSetEnumerator&>(*second).enumeratorIdentifier();

  // The second of each kind is refused at once and never sent.
  auto pending = std::make_shared<PageRecorder>();
  first->enumerateItems(pending, fp::initialPageSortedByName());
  auto refused = page(*second, fp::initialPageSortedByName());
  EXPECT_EQ(refused->error->code, fp::code::kServerUnreachable);
  auto folderPending = std::make_shared<PageRecorder>();
  folder->enumerateItems(folderPending, fp::initialPageSortedByName());
  auto folderRefused = page(*folder, le8(1));
  EXPECT_EQ(folderRefused->error->code, fp::code::kServerUnreachable);
  auto changePending = changes(*first, 0);
  auto changeRefused = changes(*second, 0);
  ASSERT_TRUE(changeRefused->awaitEnds(1));
  EXPECT_EQ(changeRefused->error->code, fp::code::kSyncAnchorExpired);
  EXPECT_EQ(engine_->copy(engine_->workingSetRequests).size(), 1u);
  EXPECT_EQ(engine_->copy(engine_->pageRequests).size(), 1u);
  EXPECT_EQ(engine_->copy(engine_->workingSetChangeRequests).size(), 1u);

  // An answer naming the other enumerator is not the pending one's; its own is.
  auto answer = [&](const std::string& identifier) {
    EnumerationResponse r;
    r.__set_items(records(2, 2));
    r.__set_finished(true);
    r.__set_folderInodeId(-1);
    r.__set_enumeratorIdentifier(identifier);
    engine_->push([r](TarnelToFileProviderExtensionClient& c) { c.reportWorkingSetEnumerationResponse(r); });
  };
  answer(secondId);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return log_.count("Unknown enumerator Identifier: " + secondId) == 1; }));
  EXPECT_EQ(pending->ends, 0);
  answer(firstId);
  ASSERT_TRUE(pending->awaitEnds(1));
  EXPECT_EQ(pending->identifiers.size(), 2u);
  EXPECT_FALSE(pending->nextPage);

  // A reset ends whatever still waits, once; a late answer finds nothing.
  manager_->cancelAllPendingEnumerations(FpeError::serverUnreachable());
  EXPECT_EQ(folderPending->ends, 1);
  EXPECT_EQ(folderPending->error->code, fp::code::kServerUnreachable);
  EXPECT_EQ(changePending->ends, 1);
  pushChanges(true, -1, firstId, 3, {}, {});
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return log_.count("Working set change enumerator info not found.") == 1; }));
  EXPECT_EQ(changePending->ends, 1);
  EXPECT_EQ(refused->ends + folderRefused->ends + changeRefused->ends + pending->ends, 4);
}

TEST_F(EnumeratorManagerTest, DurationMetricsCountWholeMinutes) {
  struct Case {
    double seconds;
    std::int64_t minutes;
    bool workingSet;
  };
  const std::vector<Case> cases = {
      {59, 0, false}, {61, 1, false}, {3599, 59, false}, {-5, 0, false}, {125, 2, true}};
  auto folder = enumerator(std::to_string(kFolder));
  auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& e = cases[i].workingSet ? *workingSet : *folder;
    auto& sentList = cases[i].workingSet ? engine_->workingSetRequests : engine_->pageRequests;
    const auto before = engine_->copy(sentList).size();
    auto observer = std::make_shared<PageRecorder>();
    e.enumerateItems(observer, fp::initialPageSortedByName());
    ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(sentList).size() == before + 1; }));
    now_ = now_ + cases[i].seconds;
    EnumerationResponse r;
    r.__set_finished(true);
    r.__set_folderInodeId(cases[i].workingSet ? -1 : kFolder);
    r.__set_enumeratorIdentifier(engine_->copy(sentList).back().enumeratorIdentifier);
    const bool ws = cases[i].workingSet;
    engine_->push([r, ws](TarnelToFileProviderExtensionClient& c) {
      ws ? c.reportWorkingSetEnumerationResponse(r) : c.reportFolderEnumerationResponse(r);
    });
    ASSERT_TRUE(observer->awaitEnds(1));
    ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->timeMetrics).size() == i + 1; }));
    const auto metric = engine_->copy(engine_->timeMetrics).back();
    EXPECT_EQ(metric.duration, cases[i].minutes) << i;
    EXPECT_EQ(metric.name, ws ? "FPE_WORKING_SET_ENUMERATION_DURATION" : "FPE_FOLDER_ENUMERATION_DURATION");
  }
  // Page counts only for folders, one page each.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine_->copy(engine_->pageCounts).size() == 4; }));
  EXPECT_EQ(engine_->copy(engine_->pageCounts).back(), (std::pair<int64_t, int64_t>{kFolder, 1}));
}

}  // namespace
}  // namespace kiv::extension
