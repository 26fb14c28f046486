// The item actions against the stand-in sync application over a real socket: what each sends, the
// local-path answer opening through the workspace or falling back to the web app, and the metrics.
#include "ui/Search/itemactions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ui/core/workspace.h"
#include "ui/Search/itemtestsupport.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using test::itemInfo;

struct ItemActionsTest : ::testing::Test {
  test::ItemHarness h;
  int clickedRow = 4;
  // make_shared is required, as the controller uses weak_from_this and shared_from_this. The
  // harness is declared above because members are initialised in order and h.link() is called
  // here. The row is read through this at each call, so a test may change clickedRow later.
  std::shared_ptr<ItemActionsController> actions =
      std::make_shared<ItemActionsController>(h.link(), [this] { return clickedRow; });
  // The upper-case ending lets the AI context test see it lowered to pdf. The last argument is the
  // hidden state: 0 is opened locally, while the 2 used further down goes to the web.
  ItemInfo file = itemInfo("f1", 0, "Report.PDF", 0);

  std::filesystem::path driveFile(const std::string& name) {
    const auto path = h.driveRoot / name;
    // The temporary stream closes at the end of the statement, so the file is written before its
    // path is handed out.
    std::ofstream(path) << "content";
    return path;
  }
  std::vector<test::FakeSyncHandler::Metric> metricsNamed(const std::string& name) {
    std::vector<test::FakeSyncHandler::Metric> out;
    for (const auto& m : h.metrics()) {
      if (m.name == name) {
        out.push_back(m);
      }
    }
    return out;
  }
};

TEST_F(ItemActionsTest, OpenAndRevealAskForTheLocalPathAndUseTheWorkspace) {
  const auto path = driveFile("Report.PDF").string();
  struct Case {
    bool reveal;
    std::string op;
    std::string metric;
  };
  for (const Case& c :
       {Case{false, "openFile", "native_ui_item_opened"}, Case{true, "reveal", "native_ui_item_shown"}}) {
    SCOPED_TRACE(c.op);
    if (c.reveal) {
      actions->revealItemInFinder(file, ItemPointOfView::context_menu, ItemReason::search);
    } else {
      actions->openItem(file, ItemPointOfView::double_click, ItemReason::search);
    }
    const auto id = h.lastRequestId("sysPath");
    ASSERT_GT(id, 0);
    EXPECT_EQ(h.sync.handler().requests().back(), "sysPath " + std::to_string(id));
    EXPECT_EQ(h.waits().back(), 10);
    // Nothing may reach the workspace before the answer. Records stay from one round to the next,
    // so the last one is compared by operation: in the reveal round it is still the openFile of
    // the round before.
    EXPECT_TRUE(kpui::Workspace::records().empty() || kpui::Workspace::records().back()["op"] != c.op);
    EXPECT_FALSE(h.answer(id, SysPathResponse{path, 0}));  // one answer is all it takes
    // The answer only queues the opening on the main thread; draining the queue runs it.
    h.drainMain();
    const auto record = kpui::Workspace::records().back();
    EXPECT_EQ(record["op"], c.op);
    if (c.reveal) {
      EXPECT_EQ(record["selected"], path);
      EXPECT_EQ(record["root"], "");
      EXPECT_EQ(record["shown"], true);
    } else {
      EXPECT_EQ(record["path"], path);
      EXPECT_EQ(record["activates"], true);
    }
    const auto metrics = metricsNamed(c.metric);
    ASSERT_EQ(metrics.size(), 1u);
    std::map<std::string, std::string> expected{{"fq_rm", c.reveal ? "context_menu" : "double_click"},
                                                {"metric_tags_reason", "search"},
                                                {"item_type", "file"}};
    if (!c.reveal) {
      expected["track"] = "4";  // the clicked row, for a search only
    }
    // Comparing the whole map also catches an extra parameter, such as a track sent with a reveal.
    EXPECT_EQ(metrics[0].params, expected);
    EXPECT_EQ(metrics[0].value, 1);
  }
  EXPECT_TRUE(h.notifications.empty());
  EXPECT_TRUE(h.calls({"showInWebApp"}).empty());
}

TEST_F(ItemActionsTest, AFailedOrLateLocalPathShowsTheItemOnTheWebInstead) {
  // The file really exists, so a refusal can only come from where it lies and not from its
  // absence.
  const auto outside = h.home.home() / "elsewhere.txt";
  std::ofstream(outside) << "not the drive's";
  struct Case {
    std::string name;
    std::function<void(std::int32_t id)> answer;
    bool linkBroken;
    std::vector<std::optional<std::int32_t>> notified;
  };
  const std::vector<Case> cases{
      {"code 4",
       [&](std::int32_t id) {
         h.answer(id, SysPathResponse{"", 4});
       },
       false,
       {}},
      {"time-out", [&](std::int32_t) { h.fireTimers(); }, false, {}},
      {"a path outside the drive",
       [&](std::int32_t id) {
         h.answer(id, SysPathResponse{outside.string(), 0});
       },
       false,
       {}},
      {"time-out, the web app out of reach too", [&](std::int32_t) { h.fireTimers(); }, true, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One harness serves all the cases, so the notifications are cleared and the other results are
    // measured against counts taken before the action.
    h.notifications.clear();
    const auto recordsBefore = kpui::Workspace::records().size();
    const auto webBefore = h.calls({"showInWebApp"}).size();
    actions->openItem(file, ItemPointOfView::keyboard, ItemReason::recents);
    const auto id = h.lastRequestId("sysPath");
    if (c.linkBroken) {
      // Closed after the request went out but before its time-out, so the fallback call to the web
      // app is what fails. The time-out's code 3 then reaches the notification. The case stands
      // last because the client is not opened again.
      h.client->close();
    }
    c.answer(id);
    h.drainMain();
    EXPECT_EQ(kpui::Workspace::records().size(), recordsBefore);  // nothing opened locally
    const auto web = h.calls({"showInWebApp"});
    if (c.linkBroken) {
      EXPECT_EQ(web.size(), webBefore);
    } else {
      ASSERT_EQ(web.size(), webBefore + 1);
      // The fallback knows only the id, hence the empty name; a direct view on the web sends the
      // real one.
      EXPECT_EQ(web.back(), "showInWebApp f1 \"\"");
    }
    // A notification is due only when the web app fails too; a successful fallback stays silent.
    EXPECT_EQ(h.notifications, c.notified);
  }
  // A recent item's open carries no row.
  EXPECT_EQ(metricsNamed("native_ui_item_opened").front().params.count("track"), 0u);
}

TEST_F(ItemActionsTest, AnItemHiddenFromFinderGoesToTheWebAtOnce) {
  const auto hidden = itemInfo("h1", 0, "Secret.txt", 2);
  actions->openOrViewOnWeb(hidden, ItemPointOfView::keyboard, ItemReason::search);
  actions->openOrViewOnWeb(file, ItemPointOfView::keyboard, ItemReason::search);
  // The exact list shows that the hidden item asked for no local path and that the visible one was
  // not sent to the web.
  EXPECT_EQ(h.calls({"showInWebApp", "sysPath"}),
            (std::vector<std::string>{"showInWebApp h1 \"Secret.txt\"",
                                      "sysPath " + std::to_string(h.lastRequestId("sysPath"))}));
  const auto viewed = metricsNamed("native_ui_item_viewed_on_kiv");
  ASSERT_EQ(viewed.size(), 1u);
  EXPECT_EQ(viewed[0].params, (std::map<std::string, std::string>{{"fq_rm", "keyboard"},
                                                                  {"metric_tags_reason", "search"},
                                                                  {"metric_tags_status", "success"},
                                                                  {"item_type", "file"}}));
}

TEST_F(ItemActionsTest, TheCloudActionsAskTheSyncApplication) {
  const auto folder = itemInfo("d1", 1, "Plans");
  actions->copyItemSharedLink(folder, ItemPointOfView::keyboard, ItemReason::recents);
  actions->share(file, ItemPointOfView::context_menu, ItemReason::search);
  actions->askKivAI(file);
  actions->summarizeWithKivAI(folder);
  actions->askKivAI(itemInfo("p1", 3, "Deck.key"));
  const auto calls = h.calls({"copySharedLink", "launchShareDialog", "openAXCenter"});
  // One link copy, one share and three AI requests.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "copySharedLink d1 \"Plans\"");
  EXPECT_EQ(calls[1], "launchShareDialog f1");
  const auto copied = metricsNamed("native_ui_item_copied_shared_link");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].params.at("item_type"), "folder");
  EXPECT_EQ(copied[0].params.at("metric_tags_status"), "success");
  EXPECT_EQ(h.metrics().size(), 1u);  // share and the AI send none

  struct Case {
    ItemInfo item;
    bool summary;
    std::optional<std::string> fileId, folderId, extension;
  };
  // README has an extension that is set but empty, while the folder has none at all. Type 2 is
  // neither file nor folder, so it gets no id, and without a summary no prompt type either.
  for (const Case& c :
       {Case{file, false, "f1", std::nullopt, "pdf"},
        Case{itemInfo("f2", 0, "README"), true, "f2", std::nullopt, ""},
        Case{folder, true, std::nullopt, "d1", std::nullopt},
        Case{itemInfo("p1", 2, "Old.pages"), false, std::nullopt, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.item.name);
    const auto context = axCenterContext(c.item, c.summary);
    // An unset Thrift field still holds a default value, so flag and value are joined into one
    // optional. Comparing the strings alone could not tell an empty extension from a missing one.
    EXPECT_EQ(context.__isset.fileId ? std::optional(context.fileId) : std::nullopt, c.fileId);
    EXPECT_EQ(context.__isset.folderId ? std::optional(context.folderId) : std::nullopt, c.folderId);
    EXPECT_EQ(context.__isset.fileExtension ? std::optional(context.fileExtension) : std::nullopt,
              c.extension);
    EXPECT_EQ(context.__isset.promptType, c.summary);
  }
}

TEST_F(ItemActionsTest, WithoutALinkNothingIsSent) {
  // Each action must now end quietly: the open drops its request, the view and the copy catch
  // their own exception, and the share and the AI request return early.
  h.connected = false;
  actions->openItem(file, ItemPointOfView::double_click, ItemReason::search);
  actions->viewItemOnKiv(file, ItemPointOfView::double_click, ItemReason::search);
  actions->copyItemSharedLink(file, ItemPointOfView::double_click, ItemReason::search);
  actions->share(file, ItemPointOfView::double_click, ItemReason::search);
  actions->askKivAI(file);
  // Drained so that a task queued by one of the actions would run before the checks.
  h.drainMain();
  EXPECT_TRUE(h.sync.handler().requests().empty());
  EXPECT_TRUE(h.sync.handler().metrics().empty());
}

TEST(LocalDrivePath, OnlyTheDrivesItemsAsWritten) {
  struct Case {
    std::string path, root;
    bool inside;
  };
  // The path with dots is refused although it folds back into the drive, and Kivvy shows that a
  // shared prefix is not enough. The length 14 covers the 13 characters of /home/u/Kiv/a and the
  // NUL after them; without an explicit length the string would end before the NUL. The root with
  // a trailing slash must still accept the drive folder itself.
  for (const Case& c : std::vector<Case>{{"/home/u/Kiv/a.txt", "/home/u/Kiv", true},
                                         {"/home/u/Kiv", "/home/u/Kiv/", true},
                                         {"/home/u/Kiv/sub/../a.txt", "/home/u/Kiv", false},
                                         {"/home/u/Kivvy/a.txt", "/home/u/Kiv", false},
                                         {"/etc/passwd", "/home/u/Kiv", false},
                                         {"Kiv/a.txt", "", false},
                                         {"", "", false},
                                         {std::string("/home/u/Kiv/a\0b", 14), "/home/u/Kiv", false},
                                         {"/anything", "", true}}) {
    // Names the failing row, since one assertion serves the whole table.
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(isLocalDrivePath(c.path, c.root), c.inside);
  }
}

}  // namespace
}  // namespace kiv::ui
