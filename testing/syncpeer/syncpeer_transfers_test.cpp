// The transfers window of the real Kiv_UI over kiv-syncpeer's transfer reports, driven as a
// person would.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(UiPeer, TransfersWindowPollsWhileOpenShowsTheBatchAndStopsAnUpload) {
  // The directory must exist before the stream opens: an ofstream that can't open its file reports
  // nothing here, and the scenario would be silently lost.
  fs::create_directories(base);
  {
    std::ofstream scenario(base / "ui-transfers.json");
    // The batch totals under "upload" are independent of the four rows: 10 files with 4 complete,
    // which the title checked below shows.
    scenario << R"({"uploads": [{"name": "a.txt", "size": 1000, "bytesCompleted": 100, "syncEventSeqNo": 1},
                                {"name": "b.png", "size": 1000000, "bytesCompleted": 700000, "syncEventSeqNo": 2},
                                {"name": "c.txt", "size": 1000, "bytesCompleted": 100, "syncEventSeqNo": 3},
                                {"name": "d", "size": -1, "bytesCompleted": 0, "syncEventSeqNo": 4}],
                    "upload": {"fileTotal": 10, "fileCompleted": 4, "byteTotal": 2000000, "byteCompleted": 1500000},
                    "activity": {"uploadTimeRemaining": 90, "uploadBytesPerSecond": 300000}})";
  }
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  // Inside the lambda the fixture's method needs its qualified name, because the lambda's own name
  // hides it.
  auto ui = [&](const std::string& method, const std::string& args) {
    UiPeer::ui(method, json::parse(args));
  };
  auto calls = [&](const std::string& method) { return receivedCalls(method); };
  // Gives null when the window is not open. The array is copied to a local first, so the loop does
  // not depend on the lifetime of what tree() returned.
  auto transfersWindow = [&] {
    const json windows = driver.tree()["windows"];
    for (const auto& window : windows) {
      if (window["identifier"] == "TransfersWindow") {
        return window["content"];
      }
    }
    return json();
  };
  auto textOf = [&](const std::string& id) {
    const json node = nodeIn(transfersWindow(), id);
    return node.empty() ? std::string("<none>") : node["props"].value("text", "");
  };

  ui("engineReady", "{}");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ui("updateFeatureFlips", R"({"features": {"uploadCancellationEnabled": true}})");
  EXPECT_TRUE(driver.click("StatusItem"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver.click("transfersButton"); }));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return textOf("groupTitle") == "Uploads (4 of 10 complete)"; }))
      << transfersWindow();
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    // Units are decimal: 1500000 of 2000000 bytes reads 1.5 MB of 2 MB, and 300000 bytes per
    // second reads 300 KB/s.
    return textOf("TransfersPendingUploadsLabel") == "Uploaded 1.5 MB of 2 MB (300 KB/s)";
  })) << transfersWindow();
  const json table = nodeIn(transfersWindow(), "TransfersUploadsTable");
  std::vector<std::string> names;
  for (const auto& row : table["children"]) {
    if (const json name = nodeIn(row, "filename"); !name.empty()) {
      names.push_back(name["props"]["text"]);
    }
  }
  // Not the scenario's order: b.png leads in size and progress and comes first, a.txt and c.txt
  // tie and keep their order, and d, with size -1 and no bytes, comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"b.png", "a.txt", "c.txt", "d"}));

  // Both calls once a second while the window is open.
  const auto polled = calls("fileTransfers").size();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return calls("fileTransfers").size() >= polled + 2; }));
  // One call of slack, since the two kinds of call need not have arrived in equal number at this
  // moment.
  EXPECT_GE(calls("networkActivity").size(), polled + 1);

  // The stop button shows on the hovered upload; confirming sends cancelUpload.
  EXPECT_TRUE(driver.input("TransfersUploadsTable", "hover", "1"));
  // Row 1 is b.png although it is the first name collected above: row 0 has no filename node and
  // was skipped there.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver.click("StopUploadButton"); }));
  json alerts;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    alerts = driver.tree()["alerts"];
    return alerts.size() == 1;
  }));
  EXPECT_EQ(alerts[0]["identifier"], "StopUploadConfirmation");
  EXPECT_EQ(alerts[0]["informativeText"], "\"b.png\" will no longer be uploaded.");
  EXPECT_TRUE(driver.answerAlert(0));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("cancelUpload").size() == 1; }));
  // The upload is identified by its sequence number, 2 for b.png in the scenario, not by its row
  // or name.
  EXPECT_EQ(calls("cancelUpload")[0]["args"], json({{"syncEventSeqNo", 2}}));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json rows = nodeIn(transfersWindow(), "TransfersUploadsTable").value("children", json::array());
    // The scenario still lists b.png after the cancel, so its row stays and shows the pending stop
    // in place of its size.
    return rows.size() > 1 &&
           nodeIn(rows[1], "sizeTextField").value("props", json::object()).value("text", "") == "Stopping…";
  })) << transfersWindow();

  // Offline: no speed, an unknown batch estimate, per-file times being calculated.
  ui("onlineStatus", R"({"onlineStatus": 1})");
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json header = nodeIn(transfersWindow(), "progressHeader");
    return !header.empty() && header["props"].value("value", "") == "(Unknown)";
  })) << transfersWindow();
  EXPECT_EQ(textOf("TransfersPendingUploadsLabel"), "Uploaded 1.5 MB of 2 MB");
  // Row 2 is a.txt, after the nameless row 0 and b.png.
  const json cell = nodeIn(transfersWindow(), "TransfersUploadsTable")["children"][2];
  EXPECT_EQ(nodeIn(cell, "progressTextField")["props"].value("text", ""), "Calculating…");

  // Problem items reported: the unsuccessful-transfers row's link opens their window.
  {
    std::ofstream scenario(base / "ui-transfers.next.json");
    scenario << R"({"uploads": [{"name": "a.txt", "size": 1000, "bytesCompleted": 100, "syncEventSeqNo": 1}],
                    "problemItemsCount": 2})";
  }
  // The stream's scope has closed and flushed the file by now. Renaming it over the old one
  // replaces the scenario in one step, so a poll can't read it half-written.
  fs::rename(base / "ui-transfers.next.json", base / "ui-transfers.json");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver.click("UnsuccessfulTransfersView"); }))
      << transfersWindow();
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json windows = driver.tree()["windows"];
    for (const auto& window : windows) {
      const std::string id = window.value("identifier", "");
      if (id.rfind("ProblemItems", 0) == 0) {
        return true;
      }
    }
    return false;
  })) << driver.tree();
  EXPECT_FALSE(transfersWindow().is_null());

  // Closed, the window asks no more.
  EXPECT_TRUE(driver.click("window.close.TransfersWindow"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Stop refresh timer"); }));
  // Counted only after the log shows the timer stopped, so that a last poll before the close is
  // not taken for a new one.
  const auto closed = calls("fileTransfers").size();
  // Passes by timing out: 2.5 seconds would hold two polls at one a second.
  EXPECT_FALSE(kiv::test::waitUntil([&] { return calls("fileTransfers").size() > closed; },
                                    std::chrono::milliseconds(2500)));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
