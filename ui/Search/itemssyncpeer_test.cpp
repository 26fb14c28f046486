// The item actions and unhiding through the application's own link against kiv-syncpeer, which
// answers from its cloud index: a local path, a folder's children and the hidden states.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ui/core/workspace.h"
#include "ui/IPC/syncipc.h"
#include "ui/Search/itemtestsupport.h"
#include "ui/Search/unhide.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
using test::itemInfo;

struct ItemsWithSyncPeer : ::testing::Test {
  using Task = std::function<void()>;
  kiv::test::ScopedHome home;
  fs::path base = home.home() / "peer";
  std::unique_ptr<test::UiProcess> peer;
  std::shared_ptr<SyncIPC> link;
  std::mutex mutex;
  std::vector<Task> main;

  void SetUp() override {
    // A/B/C/x.txt with its folders' other children, indexed under cloud ids 1 to 7.
    const std::vector<std::tuple<std::string, std::string, bool>> items{{"1", "A", true},
                                                                        {"2", "A/B", true},
                                                                        {"3", "A/B/C", true},
                                                                        {"4", "A/B/C/x.txt", false},
                                                                        {"5", "A/B/b1", true},
                                                                        {"6", "A/B/b2.txt", false},
                                                                        {"7", "A/B/C/c1.txt", false}};
    nlohmann::json index = {{"nextId", 8}, {"items", nlohmann::json::array()}};
    for (const auto& [id, path, folder] : items) {
      if (folder) {
        fs::create_directories(base / "cloud" / path);
      } else {
        std::ofstream(base / "cloud" / path) << id;
      }
      index["items"].push_back({{"kivId", id}, {"path", path}, {"type", folder ? "folder" : "file"}});
    }
    std::ofstream(base / "cloud.index.json") << index.dump();
    peer = std::make_unique<test::UiProcess>(
        std::vector<std::string>{"cloud", "--product", "Kiv", "--cloud", base.string()},
        kiv::test::builtProgram("kiv-syncpeer"));
    // The socket's file exists from its bind, before the stand-in listens: try again until a link
    // connects as it is made. The request manager keeps the connection made then; one lost there
    // ends the application, which here means the next try. The previous link goes first, as it
    // holds the application's own socket.
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      link.reset();
      auto lost = std::make_shared<std::atomic<bool>>(false);
      link = SyncIPC::create("Kiv", false, SyncIPC::Endings{[lost](int) { lost->store(true); }, [] {}});
      return link && !lost->load();
    }));
  }
  void TearDown() override { link.reset(); }

  ItemLink itemLink() {
    ItemLink l;
    l.client = [this] { return link->client(); };
    // The stand-in does not say it is ready: the requests go to the manager at once.
    l.performRequest = [this](std::shared_ptr<AsyncRequest> request, double wait) {
      return link->asyncRequestManager()->performRequest(std::move(request), wait);
    };
    l.onMain = [this](Task task) {
      std::lock_guard<std::mutex> lock(mutex);
      main.push_back(std::move(task));
    };
    l.after = [](std::chrono::steady_clock::duration, Task) {};
    l.driveRoot = [this] { return (base / "cloud").string(); };
    l.unableToOpen = [](std::optional<std::int32_t>) {};
    return l;
  }
  // Runs the main thread's work until `done`.
  bool runMainUntil(const std::function<bool()>& done) {
    return kiv::test::waitUntil([&] {
      std::vector<Task> now;
      {
        std::lock_guard<std::mutex> lock(mutex);
        now.swap(main);
      }
      for (auto& task : now) {
        task();
      }
      return done();
    });
  }
  std::map<std::string, std::int32_t> states(const std::vector<std::string>& ids) {
    std::vector<ItemIdentifier> identifiers;
    for (const auto& id : ids) {
      identifiers.push_back(itemInfo(id, 1, id).id);
    }
    std::map<std::string, std::int32_t> out;
    link->client()->call([&](auto& c) { c.getHiddenStates(out, identifiers); });
    return out;
  }
};

TEST_F(ItemsWithSyncPeer, UnhidingBelowAHiddenFolderWritesWhatTheCloudHolds) {
  // The hide/unhide window hid B earlier.
  link->client()->call([&](auto& c) {
    c.writeHiddenStatesSyncNoMetrics({itemInfo("2", 1, "B").id}, {itemInfo("1", 1, "A").id}, {});
  });
  const auto all = std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "unknown"};
  EXPECT_EQ(states(all), (std::map<std::string, std::int32_t>{
                             {"1", 1}, {"2", 2}, {"3", 0}, {"4", 0}, {"5", 0}, {"6", 0}, {"7", 0}}));

  std::vector<ItemInfo> unhidden;
  auto unhide =
      std::make_shared<UnhideController>(itemLink(), [&](const ItemInfo& item) { unhidden.push_back(item); });
  unhide->unhideItem(itemInfo("4", 0, "x.txt", 2, {"1", "2", "3"}), ItemPointOfView::context_menu,
                     ItemReason::search);
  ASSERT_TRUE(runMainUntil([&] { return !unhidden.empty(); }));
  // Every folder on the path mixed, the item unhidden, the other children of B and C hidden.
  EXPECT_EQ(states(all), (std::map<std::string, std::int32_t>{
                             {"1", 1}, {"2", 1}, {"3", 1}, {"4", 0}, {"5", 2}, {"6", 2}, {"7", 2}}));
  EXPECT_EQ(unhide->pendingOperations(), 0u);
}

TEST_F(ItemsWithSyncPeer, OpeningAsksTheCloudForTheLocalPath) {
  auto actions = std::make_shared<ItemActionsController>(itemLink(), [] { return 0; });
  const auto records = [] { return kiv::platform::ui::Workspace::records(); };
  actions->openItem(itemInfo("4", 0, "x.txt", 0), ItemPointOfView::double_click, ItemReason::search);
  ASSERT_TRUE(runMainUntil([&] { return !records().empty(); }));
  EXPECT_EQ(records().back()["path"], (base / "cloud/A/B/C/x.txt").string());
  // An id the cloud does not know: no local path, so nothing opens here.
  actions->revealItemInFinder(itemInfo("99", 0, "gone.txt", 0), ItemPointOfView::context_menu,
                              ItemReason::search);
  actions->revealItemInFinder(itemInfo("5", 1, "b1", 0), ItemPointOfView::context_menu, ItemReason::search);
  ASSERT_TRUE(runMainUntil([&] { return records().size() == 2; }));
  EXPECT_EQ(records().back()["selected"], (base / "cloud/A/B/b1").string());
}

}  // namespace
}  // namespace kiv::ui
