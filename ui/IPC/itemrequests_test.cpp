// The item requests against a stand-in sync application over real sockets: sent, kept under the id
// it answers, matched with their answers or timed out by a clock the test turns.
#include "ui/IPC/itemrequests.h"

#include <gtest/gtest.h>

#include "ui/IPC/kivipc.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/syncipc.h"
#include "ui/IPC/syncrequesthandler.h"

namespace kiv::ui {
namespace {

using Task = AsyncRequestManager::Task;

// Timers and main-thread work that run when the test says.
struct ManualEnvironment {
  std::mutex mutex;
  std::vector<std::pair<double, Task>> timers;  // seconds asked for, the time-out
  std::vector<Task> main;

  AsyncRequestManager::Environment environment() {
    return {[this](std::chrono::steady_clock::duration delay, Task task) {
              std::lock_guard<std::mutex> lock(mutex);
              timers.emplace_back(std::chrono::duration<double>(delay).count(), std::move(task));
            },
            [this](Task task) {
              std::lock_guard<std::mutex> lock(mutex);
              main.push_back(std::move(task));
            }};
  }
  std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> out;
    for (const auto& t : timers) {
      out.push_back(t.first);
    }
    return out;
  }
  // Fires timer n, lets the manager's queue run it and then runs the main thread's work.
  void fire(std::size_t n, AsyncRequestManager& manager) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex);
      task = timers.at(n).second;
    }
    task();
    manager.pendingCount();  // the time-out ran on the queue before this returns
    std::vector<Task> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now.swap(main);
    }
    for (auto& t : now) {
      t();
    }
  }
};

// Every delegate role; records what it was told and answers `keep`.
struct Delegate : SearchRequestDelegate,
                  SearchMoreRequestDelegate,
                  RecentsRequestDelegate,
                  FolderChildrenRequestDelegate,
                  SysPathRequestDelegate,
                  ThumbnailRequestDelegate,
                  OpenFilesRequestDelegate {
  std::mutex mutex;
  std::vector<std::string> told;
  bool keep = false;

  bool note(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(std::move(line));
    return keep;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return told.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex);
    return told.empty() ? "" : told.back();
  }
  bool searchRequest(SearchRequest&, const std::vector<ItemInfo>& r, std::int32_t code) override {
    return note("search " + std::to_string(r.size()) + " " + std::to_string(code));
  }
  bool searchMoreRequest(SearchMoreRequest&, const std::vector<ItemInfo>& r, std::int32_t code) override {
    return note("searchMore " + std::to_string(r.size()) + " " + std::to_string(code));
  }
  bool recentsRequest(RecentsRequest&, const std::vector<uiipc::RecentItemInfo>& r,
                      std::int32_t code) override {
    return note("recents " + std::to_string(r.size()) + " " + std::to_string(code));
  }
  bool folderChildrenRequest(FolderChildrenRequest&, const std::vector<ItemInfo>& r, std::int32_t code,
                             bool fetch) override {
    return note("children " + std::to_string(r.size()) + " " + std::to_string(code) +
                (fetch ? " fetch" : ""));
  }
  bool sysPathRequest(SysPathRequest&, const std::string& path, std::int32_t code, bool shell) override {
    return note("sysPath '" + path + "' " + std::to_string(code) + (shell ? " shell" : ""));
  }
  bool thumbnailRequest(ThumbnailRequest& request, const std::string& bytes, std::int32_t code) override {
    return note("thumbnail " + std::to_string(bytes.size()) + " " + std::to_string(code) + " row " +
                std::to_string(request.rowIndex.value_or(-1)));
  }
  bool openFilesRequest(OpenFilesRequest&, const std::vector<uiipc::OpenFile>& files) override {
    return note("openFiles " + std::to_string(files.size()));
  }
  void openFilesRequestDidTimeOut(OpenFilesRequest&) override { note("openFiles timed out"); }
};

uiipc::SearchResults searchResults(int count, int code = 0) {
  uiipc::SearchResults results;
  results.__set_code(static_cast<uiipc::KivItemRequestReturnCode::type>(code));
  results.__set_results(std::vector<ItemInfo>(count));
  return results;
}

// One kind of request: how to make it, the wait its caller uses, how the sync application answers
// it, and what the delegate is told for the answer and at the time-out ("" for nothing).
struct Kind {
  std::string method;
  std::function<std::shared_ptr<AsyncRequest>(std::shared_ptr<Delegate>)> make;
  double wait;
  std::function<void(SyncToUIConnection&, std::int32_t)> answer;
  std::string answered;
  std::string timedOut;
};

std::vector<Kind> kinds() {
  return {
      {"search",
       [](auto d) { return std::make_shared<SearchRequest>(d, "report", 25, rootFolderIdentifier()); }, 10,
       [](SyncToUIConnection& c, std::int32_t id) {
         c.call([&](auto& s) { s.searchResponse(id, searchResults(3)); });
       },
       "search 3 0", "search 0 2"},
      {"recents", [](auto d) { return std::make_shared<RecentsRequest>(d); }, 10,
       [](SyncToUIConnection& c, std::int32_t id) {
         uiipc::RecentsResults r;
         r.__set_code(static_cast<uiipc::KivItemRequestReturnCode::type>(0));
         r.__set_results(std::vector<uiipc::RecentItemInfo>(2));
         c.call([&](auto& s) { s.recentsResponse(id, r); });
       },
       "recents 2 0", "recents 0 2"},
      {"getFolderChildren",
       [](auto d) { return std::make_shared<FolderChildrenRequest>(d, rootFolderIdentifier()); }, 1140,
       [](SyncToUIConnection& c, std::int32_t id) {
         uiipc::FolderChildrenResults r;
         r.__set_code(static_cast<uiipc::FolderChildrenReturnCode::type>(0));
         r.__set_results(std::vector<ItemInfo>(4));
         r.__set_folderFetchRequired(true);
         c.call([&](auto& s) { s.folderChildrenResponse(id, r); });
       },
       "children 4 0 fetch", "children 0 5"},
      {"sysPath", [](auto d) { return std::make_shared<SysPathRequest>(d, rootFolderIdentifier(), true); },
       10,
       [](SyncToUIConnection& c, std::int32_t id) {
         c.call([&](auto& s) {
           s.sysPathResponse(id, "/home/u/Kiv/a.txt", static_cast<uiipc::ShellReturnCode::type>(0));
         });
       },
       "sysPath '/home/u/Kiv/a.txt' 0 shell", "sysPath '' 3"},
      {"thumbnail",
       [](auto d) {
         return std::make_shared<ThumbnailRequest>(d, rootFolderIdentifier(), 7,
                                                   std::chrono::system_clock::now());
       },
       10,
       [](SyncToUIConnection& c, std::int32_t id) {
         c.call([&](auto& s) {
           s.thumbnailResponse(id, std::string("\x89PNG\0x", 6),
                               static_cast<uiipc::ThumbnailRequestReturnCode::type>(0));
         });
       },
       "thumbnail 6 0 row 7", ""},
      {"openFiles", [](auto d) { return std::make_shared<OpenFilesRequest>(d); }, 2,
       [](SyncToUIConnection& c, std::int32_t id) {
         c.call([&](auto& s) { s.openFilesResponse(id, std::vector<uiipc::OpenFile>(2)); });
       },
       "openFiles 2", "openFiles timed out"},
  };
}

// The stand-in sync application, our handler served on the UI socket, and a manager whose clock
// the test turns.
struct Requests : ::testing::Test {
  kiv::test::ScopedHome home;
  test::FakeSyncApp sync{(home.home() / ".Kiv_EngineServer").string()};
  ManualEnvironment env;
  std::shared_ptr<AsyncRequestManager> manager = std::make_shared<AsyncRequestManager>(env.environment());
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();

  // A handler on a socket of its own: the answers travel as real SyncToUI calls.
  std::filesystem::path uiSocket = home.home() / ".Kiv_UIServer";
  std::shared_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread serving;
  std::unique_ptr<SyncToUIConnection> toUi;

  void SetUp() override {
    manager->setSyncClient(
        std::make_shared<UIToSyncConnection>((home.home() / ".Kiv_EngineServer").string()));
    auto handler =
        std::make_shared<SyncRequestHandler>(manager, SyncRequestHandler::Queues{[](Task) {}, [](Task) {}});
    auto socket = kiv::ipc::createServerTransport(uiSocket.string());
    socket->listen();
    server = std::make_shared<apache::thrift::server::TThreadedServer>(makeSyncToUIProcessor(handler), socket,
                                                                       kiv::ipc::createTransportFactory(),
                                                                       kiv::ipc::createProtocolFactory());
    serving = std::thread([s = server] { s->serve(); });
    toUi = std::make_unique<SyncToUIConnection>(uiSocket.string());
  }
  void TearDown() override {
    toUi.reset();
    server->stop();
    serving.join();
  }
};

TEST_F(Requests, EachKindIsMatchedByItsIdAndTimesOutWithItsCode) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.method);
    // Answered: the delegate hears it once; the time-out is cancelled.
    const auto waitsBefore = env.waits().size();
    const auto id = manager->performRequest(kind.make(delegate), kind.wait);
    ASSERT_TRUE(id);
    EXPECT_EQ(sync.handler().requests().back().rfind(kind.method + " " + std::to_string(*id), 0), 0u);
    ASSERT_EQ(env.waits().size(), waitsBefore + 1);
    EXPECT_EQ(env.waits().back(), kind.wait);
    kind.answer(*toUi, *id);
    ASSERT_TRUE(kiv::test::waitUntil([&] { return manager->pendingCount() == 0; }));
    EXPECT_EQ(delegate->last(), kind.answered);
    const auto told = delegate->count();
    env.fire(env.timers.size() - 1, *manager);
    EXPECT_EQ(delegate->count(), told);  // cancelled: nothing more

    // Not answered: the time-out tells the delegate its code on the main thread, and a late answer
    // finds nothing pending.
    const auto late = manager->performRequest(kind.make(delegate), kind.wait);
    ASSERT_TRUE(late);
    env.fire(env.timers.size() - 1, *manager);
    EXPECT_EQ(manager->pendingCount(), 0u);
    if (kind.timedOut.empty()) {
      EXPECT_EQ(delegate->count(), told);
    } else {
      EXPECT_EQ(delegate->last(), kind.timedOut);
    }
    const auto afterTimeout = delegate->count();
    kind.answer(*toUi, *late);
    // A two-way call on the same connection: the one-way answer before it has been handled.
    toUi->call([](auto& s) {
      std::string flow;
      s.lastUsedLoginFlow(flow);
    });
    EXPECT_EQ(delegate->count(), afterTimeout);
  }
}

TEST_F(Requests, APendingSearchTakesItsNextPagesAndAReusedIdReplacesTheOlderRequest) {
  delegate->keep = true;
  const auto id =
      manager->performRequest(std::make_shared<SearchRequest>(delegate, "a", 25, rootFolderIdentifier()), 10);
  ASSERT_TRUE(id);
  EXPECT_TRUE(manager->handleResponseWithRequestID(*id, searchResults(25)));
  env.fire(0, *manager);  // answered: its time-out no longer fires
  EXPECT_EQ(manager->pendingCount(), 1u);
  EXPECT_TRUE(manager->handleResponseWithRequestID(*id, searchResults(25)));
  EXPECT_EQ(delegate->told, (std::vector<std::string>{"search 25 0", "search 25 0"}));

  // The next page under the same id takes the search's place.
  const auto more = manager->performRequest(std::make_shared<SearchMoreRequest>(delegate, *id), 10);
  EXPECT_EQ(more, id);
  EXPECT_EQ(sync.handler().requests().back(), "searchMore " + std::to_string(*id) + " 20");
  delegate->keep = false;
  EXPECT_FALSE(manager->handleResponseWithRequestID(*id, searchResults(5)));
  EXPECT_EQ(delegate->last(), "searchMore 5 0");
  EXPECT_EQ(manager->pendingCount(), 0u);

  // The sync application answers an id it gave before: the newer request replaces the older, and
  // the older one's time-out does not end the newer.
  sync.handler().nextRequestId = 500;
  ASSERT_EQ(manager->performRequest(std::make_shared<RecentsRequest>(delegate), 10), 500);
  sync.handler().nextRequestId = 500;
  ASSERT_EQ(
      manager->performRequest(std::make_shared<SysPathRequest>(delegate, rootFolderIdentifier(), true), 10),
      500);
  const auto told = delegate->count();
  env.fire(env.timers.size() - 2, *manager);
  EXPECT_EQ(delegate->count(), told);
  EXPECT_EQ(manager->pendingCount(), 1u);
  env.fire(env.timers.size() - 1, *manager);
  EXPECT_EQ(delegate->last(), "sysPath '' 3");
  EXPECT_EQ(manager->pendingCount(), 0u);
}

TEST_F(Requests, WrongAnswersFailedSendsAndMissingDelegatesAreDropped) {
  const auto id =
      manager->performRequest(std::make_shared<SearchRequest>(delegate, "a", 25, rootFolderIdentifier()), 10);
  ASSERT_TRUE(id);
  EXPECT_FALSE(manager->handleResponseWithRequestID(*id, SysPathResponse{"/x", 0}));
  EXPECT_EQ(manager->pendingCount(), 0u);
  EXPECT_TRUE(delegate->told.empty());
  // A search answer without its list is not an answer to a search.
  const auto again =
      manager->performRequest(std::make_shared<SearchRequest>(delegate, "a", 25, rootFolderIdentifier()), 10);
  uiipc::SearchResults empty;
  EXPECT_FALSE(manager->handleResponseWithRequestID(*again, empty));
  EXPECT_TRUE(delegate->told.empty());
  EXPECT_FALSE(manager->handleResponseWithRequestID(12345, searchResults(1)));

  // Without a delegate the result is dropped and the request forgotten.
  auto gone = std::make_shared<Delegate>();
  const auto orphan = manager->performRequest(std::make_shared<OpenFilesRequest>(gone), 2);
  gone.reset();
  EXPECT_FALSE(manager->handleResponseWithRequestID(*orphan, OpenFilesResponse{}));

  // A send that fails gives no id and arms nothing.
  const auto timers = env.waits().size();
  sync.stop();
  EXPECT_EQ(manager->performRequest(std::make_shared<RecentsRequest>(delegate), 10), std::nullopt);
  EXPECT_EQ(env.waits().size(), timers);
  EXPECT_EQ(manager->pendingCount(), 0u);
}

// The link in this process against the stand-in: requests are refused until engineReady, and an
// answer may come before the send has returned its id.
TEST(LinkRequests, RefusedBeforeEngineReadyAndMatchedWhicheverComesFirst) {
  kiv::test::ScopedHome home;
  test::FakeSyncApp sync((home.home() / ".Kiv_EngineServer").string());
  int ended = 0;
  auto link = SyncIPC::create("Kiv", false, {[&](int) { ++ended; }, [&] { ++ended; }});
  ASSERT_TRUE(link);
  auto delegate = std::make_shared<Delegate>();
  auto search = [&] { return std::make_shared<SearchRequest>(delegate, "q", 25, rootFolderIdentifier()); };

  EXPECT_EQ(link->performRequest(search(), 10), std::nullopt);
  EXPECT_TRUE(sync.handler().requests().empty());

  SyncToUIConnection toUi(link->paths().server.string());
  toUi.call([](auto& s) { s.engineReady(); });
  ASSERT_TRUE(kiv::test::waitUntil([&] { return link->engineIsReady(); }));

  // After: the id comes back first, the answer later.
  const auto id = link->performRequest(search(), 10);
  ASSERT_TRUE(id);
  toUi.call([&](auto& s) { s.searchResponse(*id, searchResults(2)); });
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->last() == "search 2 0"; }));

  // Before: the sync application answers before it returns the id; the answer waits for the send.
  const auto server = link->paths().server.string();
  sync.handler().setBeforeAnswer([server](const std::string&, std::int32_t answerId) {
    SyncToUIConnection early(server);
    early.call([&](auto& s) { s.searchResponse(answerId, searchResults(4)); });
  });
  const auto second = link->performRequest(search(), 10);
  ASSERT_TRUE(second);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->last() == "search 4 0"; }));
  EXPECT_EQ(link->asyncRequestManager()->pendingCount(), 0u);
  sync.handler().setBeforeAnswer(nullptr);
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace kiv::ui
