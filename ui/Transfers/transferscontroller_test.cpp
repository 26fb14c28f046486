/*
 * Drives the controller against a fake sync application over a real socket and checks the window
 * through its described node tree. A test sets the fake's next answers, shows the window or
 * refreshes, and then looks nodes up by identifier. The fixture turns the timers off and supplies
 * the clock, so calls and elapsed time are exactly what the test makes them; the polling test
 * builds its own environment with timers on. The bodies run inside a test application, since
 * windows, clicks and alerts go through it.
 */
#include "ui/Transfers/transferscontroller.h"

#include <gtest/gtest.h>

#include "platform/foundation/image.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/window.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Model/appcontexttestsupport.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using Table = TransfersController::Table;

// The size comes before the bytes done: 2000000, 1500000 is a transfer three quarters complete.
uiipc::Transfer transfer(const std::string& name, std::int64_t size, std::int64_t done, std::int64_t seqNo) {
  uiipc::Transfer t;
  t.__set_name(name);
  t.__set_size(size);
  t.__set_bytesCompleted(done);
  t.__set_syncEventSeqNo(seqNo);
  return t;
}

// The controller over a real UIToSync socket to a fake sync application, with a clock and an
// online status the test sets.
struct Fixture {
  // Declared first because the fake's socket path lies inside it. Members are destroyed in reverse
  // order, so the controller goes first, then the fake, then the folder.
  kiv::test::TempDir dir;
  test::FakeSyncApp sync{(dir / "engine").string()};
  // In seconds; it moves only when a test adds to it.
  double now = 1000;
  // Empty stands for a sync application that has not reported yet; 1 means offline.
  std::optional<std::int32_t> online;
  int problemItemsShown = 0;
  std::shared_ptr<TransfersController> controller;

  // The environment's functions capture this fixture's address, so it must stay where it was built
  // for as long as the controller is used. All refreshes share the one client connection.
  Fixture() {
    auto client = std::make_shared<UIToSyncConnection>((dir / "engine").string());
    TransfersController::Environment environment;
    environment.client = [client] { return client; };
    environment.onlineStatus = [this] { return online; };
    environment.uploadCancellationEnabled = [] { return true; };
    environment.awakeSeconds = [this] { return now; };
    environment.showProblemItems = [this] { ++problemItemsShown; };
    environment.runTimers = false;
    controller = TransfersController::create(environment);
  }

  nlohmann::json tree() const { return controller->window()->content().toJson(); }
  const kpui::Node* find(const std::string& id) const {
    // content() returns a fresh tree by value, so it is parked here to keep the returned pointer
    // valid. The next find(), also through text() or hidden(), replaces the tree, so use a pointer
    // before looking up anything else.
    static kpui::Node last;
    last = controller->window()->content();
    return last.find(id);
  }
  std::string text(const std::string& id) const {
    const kpui::Node* node = find(id);
    // The marker tells a missing node from one whose text is empty.
    return node ? node->props.at("text") : "<none>";
  }
  // The mere presence of the property counts, whatever its value. A node that is not in the tree
  // gives false, so an expectation of false also holds for a missing node.
  bool hidden(const std::string& id) const {
    const kpui::Node* node = find(id);
    return node && node->props.contains("hidden");
  }
};

// Lists four uploads out of a batch of ten. The totals describe the batch and are set
// independently of the list: the four sizes add up to 2,003,000 bytes, the total says 2,000,000.
uiipc::TransferSnapshot batch() {
  uiipc::TransferSnapshot s;
  s.__set_uploadFiles({transfer("a.txt", 1000, 100, 1), transfer("b.png", 2000000, 1500000, 2),
                       transfer("c", 1000, 100, 3), transfer("d", 1000, 0, 4)});
  s.__set_downloadFiles({});
  s.__set_globalFileTotalCount(10);
  s.__set_globalFileCompletedCount(4);
  s.__set_globalByteTotalCount(2000000);
  s.__set_globalByteCompletedCount(1500000);
  return s;
}

TEST(TransfersControllerTest, PollsShowsSortedRowsFooterAndSplits) {
  Fixture f;
  test::runApplication([&] {
    uiipc::NetworkActivityInfo activity;
    activity.__set_uploadBytesPerSecond(300000);
    activity.__set_uploadTimeRemaining(100);
    f.sync.handler().setTransfers(batch(), activity);
    f.controller->showWindow();
    // Exactly one call each, from the refresh inside showWindow(), as no timer is running.
    EXPECT_EQ(f.sync.handler().fileTransfersCalls, 1);
    EXPECT_EQ(f.sync.handler().networkActivityCalls, 1);
    EXPECT_TRUE(f.controller->window()->isVisible());
    EXPECT_EQ(f.controller->window()->title(), "Kiv");

    const kpui::Node* upper = f.find("TransfersUploadsTable");
    ASSERT_TRUE(upper);
    // One header row and four uploads.
    ASSERT_EQ(upper->children.size(), 5u);
    // Both numbers come from the batch totals, not from the four listed files.
    EXPECT_EQ(upper->children[0].find("groupTitle")->props.at("text"), "Uploads (4 of 10 complete)");
    std::vector<std::string> names;
    for (std::size_t i = 1; i < upper->children.size(); ++i) {
      names.push_back(upper->children[i].find("filename")->props.at("text"));
    }
    // The furthest along comes first: b.png at 75%, then a.txt and c at 10% each, then d at 0%.
    EXPECT_EQ(names, (std::vector<std::string>{"b.png", "a.txt", "c", "d"}));
    // Sizes use decimal units, so 1,500,000 bytes is 1.5 MB, and a unit shared by both numbers is
    // written once.
    EXPECT_EQ(upper->children[1].find("sizeTextField")->props.at("text"), "1.5 of 2 MB");
    EXPECT_TRUE(upper->children[1].find("progressIndicator"));
    EXPECT_EQ(upper->children[1].find("fileIcon")->props.at("image"), "icon.image");
    // This row is c, whose name has no extension, so it gets the icon of the generic content type.
    EXPECT_EQ(upper->children[3].find("fileIcon")->props.at("image"),
              kiv::platform::Image::iconForContentType("public.item").name());
    // This row is d, which has no bytes done yet.
    EXPECT_EQ(upper->children[4].find("progressTextField")->props.at("text"), "Pending");
    EXPECT_EQ(f.text("TransfersPendingUploadsLabel"), "Uploaded 1.5 MB of 2 MB (300 KB/s)");
    EXPECT_TRUE(f.hidden("TransfersPendingDownloadsLabel"));
    EXPECT_EQ(f.find("TransfersFooterBar")->props.at("columns"), "uploadsTrailingToBar");
    EXPECT_TRUE(f.hidden("TransfersNoTransfersView"));
    EXPECT_TRUE(f.hidden("TransfersDownloadsScrollView"));

    // Downloads join: both groups open with files, so the window splits.
    auto both = batch();
    both.__set_downloadFiles({transfer("x.pdf", 100, 50, 9)});
    both.__set_downloadGlobalFileTotalCount(1);
    both.__set_downloadGlobalByteTotalCount(100);
    both.__set_downloadGlobalByteCompletedCount(50);
    both.__set_problemItemsCount(2);
    f.sync.handler().setTransfers(both);
    f.controller->refresh();
    EXPECT_EQ(f.find("TransfersWindow.content")->props.at("layout"), "split");
    EXPECT_FALSE(f.hidden("TransfersDownloadsScrollView"));
    const kpui::Node* lower = f.find("TransfersDownloadsTable");
    // The downloads header, x.pdf, the unsuccessful-transfers header and its message row.
    ASSERT_EQ(lower->children.size(), 4u);
    EXPECT_EQ(lower->children[0].props.at("identifier"), "row0");
    EXPECT_EQ(lower->children[0].props.at("group"), "true");
    EXPECT_EQ(lower->children[2].find("groupTitle")->props.at("text"), "Unsuccessful Transfers (2)");
    EXPECT_EQ(lower->children[3].props.at("text"),
              "Recent uploads or downloads have failed. Open Problem Items for more details.");
    EXPECT_EQ(f.text("TransfersPendingDownloadsLabel"), "Downloaded 50 bytes of 100 bytes");
    EXPECT_EQ(f.find("TransfersFooterBar")->props.at("columns"),
              "downloadsTrailingToBar,downloadsLeadingToUploads");
    // The speed went with the activity answer: no speed now.
    EXPECT_EQ(f.text("TransfersPendingUploadsLabel"), "Uploaded 1.5 MB of 2 MB");

    // A click on the downloads header collapses the group: one table again.
    EXPECT_TRUE(kpui::Application::shared().click("TransfersDownloadsDisclosure"));
  });
  // The fixture still owns the controller and its window after the application run ends, so both
  // can be read here. Only the uploads group is now open with files, which puts the window back
  // into one table.
  EXPECT_FALSE(f.controller->model().downloadsVisible());
  EXPECT_EQ(f.find("TransfersWindow.content")->props.at("layout"), "single");
  EXPECT_EQ(f.find("TransfersDownloadsDisclosure")->props.at("state"), "off");
  f.controller->window()->close();
}

TEST(TransfersControllerTest, HoverShowsStopAndConfirmingSendsCancelUpload) {
  Fixture f;
  test::runApplication([&] {
    f.sync.handler().setTransfers(batch());
    kpui::Application::shared().activate(true);
    f.controller->showWindow();
    // Taken after showWindow(), because the tables do not exist until the window is loaded.
    auto table = f.controller->table(Table::upper);
    EXPECT_FALSE(f.find("StopUploadButton"));
    // Row 0 is the group header, and sorting puts b.png first below it although it is second in
    // the batch.
    table->mouseMovedToRow(1);  // b.png, seqNo 2
    ASSERT_TRUE(f.find("StopUploadButton"));
    EXPECT_EQ(f.find("StopUploadButton")->props.at("accessibilityLabel"), "Stop upload");
    table->mouseMovedToRow(2);
    EXPECT_EQ(f.find("uploadCell")->props.count("hovered"), 0u);  // row 1 is no longer hovered
    table->mouseMovedToRow(-1);
    EXPECT_FALSE(f.find("StopUploadButton"));

    table->mouseMovedToRow(1);
    // Invokes the node's own click action, which leads to the confirmation alert; nothing is sent
    // yet.
    f.find("StopUploadButton")->actions.at("click")();
    const auto alerts = kpui::Application::shared().tree()["alerts"];
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["identifier"], "StopUploadConfirmation");
    EXPECT_EQ(alerts[0]["messageText"], "Stop Upload?");
    EXPECT_EQ(alerts[0]["informativeText"], "\"b.png\" will no longer be uploaded.");
    EXPECT_EQ(alerts[0]["buttonIds"],
              nlohmann::json::array({"StopUploadConfirmButton", "StopUploadCancelButton"}));
    // Button 0 is the first one added, the one that confirms.
    ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
    // A one-way call: the fake records it on its own thread.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return !f.sync.handler().cancelledUploads().empty(); }));
    EXPECT_EQ(f.sync.handler().cancelledUploads(), (std::vector<std::int64_t>{2}));
    // No refresh has happened since the answer: the row changes because the controller marks the
    // upload as stopping and redraws the tables.
    const kpui::Node* upper = f.find("TransfersUploadsTable");
    EXPECT_EQ(upper->children[1].find("sizeTextField")->props.at("text"), "Stopping…");
    EXPECT_EQ(upper->children[1].find("progressTextField")->props.at("text"), "Stopping…");
    // The pointer is still on this row, yet the button is gone, so an upload being stopped cannot
    // be stopped twice from here.
    EXPECT_FALSE(upper->children[1].find("StopUploadButton"));

    // Cancelled: nothing sent.
    table->mouseMovedToRow(2);
    f.find("StopUploadButton")->actions.at("click")();
    // Button 1 is Cancel, and the handler returns before it asks for a client.
    ASSERT_TRUE(kpui::Application::shared().answerAlert(1));
    EXPECT_TRUE(kpui::Application::shared().tree()["alerts"].empty());
    // Only the earlier upload is marked; a.txt, with sequence number 1, was not added.
    EXPECT_EQ(f.controller->model().stoppingSeqNos(), (std::set<std::int64_t>{2}));

    // The next snapshot no longer lists the stopped upload.
    auto after = batch();
    // Index 1 is the place of b.png in the batch's own order, which here happens to equal its
    // table row.
    after.uploadFiles.erase(after.uploadFiles.begin() + 1);
    f.sync.handler().setTransfers(after);
    f.controller->refresh();
    EXPECT_TRUE(f.controller->model().stoppingSeqNos().empty());
    f.controller->window()->close();
  });
}

TEST(TransfersControllerTest, FailuresOfflineEmptyStateAndTheDownloadGrace) {
  Fixture f;
  test::runApplication([&] {
    uiipc::TransferSnapshot empty;
    empty.__set_uploadFiles({});
    empty.__set_downloadFiles({});
    f.sync.handler().setTransfers(empty);
    f.controller->showWindow();
    // With nothing to transfer and no problem items, the empty-state view takes the place of the
    // table.
    EXPECT_FALSE(f.hidden("TransfersNoTransfersView"));
    EXPECT_TRUE(f.hidden("TransfersUploadsScrollView"));
    EXPECT_TRUE(f.hidden("TransfersLabel"));

    // Downloads stop at 90 of 100 bytes: the line stays for five awake seconds.
    uiipc::TransferSnapshot downloading = empty;
    downloading.__set_downloadFiles({transfer("d", 100, 90, 5)});
    downloading.__set_downloadGlobalFileTotalCount(1);
    downloading.__set_downloadGlobalByteTotalCount(100);
    downloading.__set_downloadGlobalByteCompletedCount(90);
    uiipc::NetworkActivityInfo activity;
    activity.__set_downloadTimeRemaining(20);
    f.sync.handler().setTransfers(downloading, activity);
    f.controller->refresh();
    EXPECT_EQ(f.find("TransfersDownloadsGroup")->find("progressHeader")->props.at("value"), "(Est 20 sec)");
    f.online = 1;  // the sync application reports offline
    f.controller->refresh();
    // The activity answer still says 20 seconds, but being offline hides the estimate in the
    // header and in the row.
    EXPECT_EQ(f.find("TransfersDownloadsGroup")->find("progressHeader")->props.at("value"), "(Unknown)");
    EXPECT_EQ(f.find("downloadCell")->find("progressTextField")->props.at("text"), "Calculating…");
    f.online = 0;

    f.sync.handler().setTransfers(empty);
    // The downloads vanish at 1001 on the test's clock, and the five seconds run from this
    // refresh, not from the last one that listed them: at 1005.9 the line is still there, at 1006
    // it is gone.
    f.now += 1;
    f.controller->refresh();
    // The snapshot has no downloads any more, so these numbers are the ones the model kept.
    EXPECT_EQ(f.text("TransfersPendingDownloadsLabel"), "Downloaded 90 bytes of 100 bytes");
    EXPECT_TRUE(f.hidden("TransfersNoTransfersView"));
    f.now += 4.9;
    f.controller->refresh();
    EXPECT_FALSE(f.hidden("TransfersPendingDownloadsLabel"));
    f.now += 0.1;
    f.controller->refresh();
    EXPECT_TRUE(f.hidden("TransfersPendingDownloadsLabel"));
    EXPECT_FALSE(f.hidden("TransfersNoTransfersView"));

    // A failing snapshot changes nothing; a failing activity keeps the last upload estimate.
    uiipc::NetworkActivityInfo uploading;
    uploading.__set_uploadTimeRemaining(30);
    f.sync.handler().setTransfers(batch(), uploading);
    f.controller->refresh();
    f.sync.handler().failFileTransfers = true;
    // Set while the call fails, so the four uploads checked below prove that the empty snapshot
    // did not get through.
    f.sync.handler().setTransfers(empty);
    f.controller->refresh();
    EXPECT_EQ(f.controller->model().uploads().size(), 4u);
    f.sync.handler().failFileTransfers = false;
    f.sync.handler().failNetworkActivity = true;
    f.sync.handler().setTransfers(batch());
    f.controller->refresh();
    // The value from the last activity answer that arrived, two refreshes ago; the failed call
    // does not clear it.
    EXPECT_EQ(f.controller->model().uploadTimeRemaining(), 30);

    // The problem-items link opens that window; the transfers window stays.
    auto problems = batch();
    problems.__set_problemItemsCount(1);
    f.sync.handler().setTransfers(problems);
    f.controller->refresh();
    ASSERT_TRUE(f.find("UnsuccessfulTransfersView"));
    // The link covers the words "Problem Items" in the row's message: they start at character 46
    // and, being 13 long, end before 59.
    EXPECT_EQ(f.find("UnsuccessfulTransfersView")->props.at("link.0"), "46-59");
    f.find("UnsuccessfulTransfersView")->actions.at("click")();
    // The fixture's callback only counts, so no problem-items window opens here.
    EXPECT_EQ(f.problemItemsShown, 1);
    EXPECT_TRUE(f.controller->window()->isVisible());
    f.controller->window()->close();
  });
}

TEST(TransfersControllerTest, APathChangeRebuildsTheRowsFromTheStoredSnapshot) {
  Fixture f;
  test::runApplication([&] {
    uiipc::NetworkActivityInfo activity;
    activity.__set_uploadTimeRemaining(100);
    f.sync.handler().setTransfers(batch(), activity);
    f.controller->showWindow();
    const int calls = f.sync.handler().fileTransfersCalls;
    // Called directly in place of the path monitor, which does not run with timers off. No online
    // status is set, so the path alone decides.
    f.controller->pathChanged(false);
    EXPECT_EQ(f.find("TransfersUploadsGroup")->find("progressHeader")->props.at("value"), "(Unknown)");
    EXPECT_EQ(f.text("TransfersPendingUploadsLabel"), "Uploaded 1.5 MB of 2 MB");
    // Rebuilt from the stored snapshot, without asking again.
    EXPECT_EQ(f.sync.handler().fileTransfersCalls, calls);

    // The model kept the estimate of 100 seconds while offline, so it returns as 1 min, 40 sec
    // without a new call.
    f.controller->pathChanged(true);
    EXPECT_EQ(f.find("TransfersUploadsGroup")->find("progressHeader")->props.at("value"),
              "(Est 1 min, 40 sec)");
    f.controller->window()->close();
  });
}

TEST(TransfersControllerTest, PollingRunsOnlyWhileTheWindowIsOpen) {
  Fixture f;
  test::runApplication([&] {
    TransfersController::Environment environment;
    // Needed even without a client: timers are on here, so a real path update may arrive and
    // rebuild the rows, which reads this clock.
    environment.awakeSeconds = [] { return 0.0; };
    auto controller = TransfersController::create(environment);  // no client: refresh says nothing
    controller->showWindow();
    EXPECT_TRUE(controller->isPolling());
    controller->window()->close();
    EXPECT_FALSE(controller->isPolling());
    // Opening again reuses the loaded window and starts a new timer, as closing cleared the old
    // one.
    controller->showWindow();
    EXPECT_TRUE(controller->isPolling());
    controller->window()->close();
  });
}

// The application's own environment: the failed-transfers link opens the problem-items window
// that the application's switch selects.
TEST(TransfersControllerTest, TheApplicationsLinkOpensItsProblemItemsWindow) {
  test::runApplication([&] {
    // The environment holds the context weakly, so this local must stay alive for the link to find
    // it.
    const auto context = std::make_shared<test::FakeAppContext>();
    context->features.isImproveUploadFailureExperienceEnabled = true;
    TransfersController::applicationEnvironment(context).showProblemItems();
    ASSERT_TRUE(ProblemItemsController::shared());
    EXPECT_TRUE(ProblemItemsController::shared()->window()->isVisible());
    ProblemItemsController::shared()->window()->close();
    // The shared controller would outlast this test, so it is cleared for whatever runs next in
    // the same process.
    ProblemItemsController::shared().reset();
  });
}

}  // namespace
}  // namespace kiv::ui
