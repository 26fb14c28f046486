// Kiv_UI drawn with gtk under Xvfb and a window manager, used as a person uses it: every click, key
// and scroll is an X input event sent through XTest, and every check is of what a person would see
// (a window shown, a widget mapped, focused or at a place), with a screenshot of each step in
// <build>/gui-artifacts/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/gui/guitestsupport.h"
#include "testing/gui/xinputtestsupport.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"

namespace kiv::peers {
namespace {

struct InputTest : GuiTest {
  std::unique_ptr<WindowManager> windowManager;

  // Kiv_UI drawn under a window manager, signed in and online (with the onboarding media of the
  // built application for `onboarding`).
  bool startUsed(bool onboarding = false) {
    // The window manager runs first, as on a person's desktop.
    if (!startDesktop()) {
      return false;
    }
    windowManager = std::make_unique<WindowManager>();
    EXPECT_TRUE(windowManager->ready()) << "openbox did not start (scripts/gui.sh installs it)";
    if (!(onboarding ? startDrawnForOnboarding() : startDrawn())) {
      return false;
    }
    ui("engineReady");
    ui("loginStatus", R"({"loginStatus": 0})");
    ui("onlineStatus", R"({"onlineStatus": 0})");
    return windowManager->ready();
  }

  // The widget as drawn now; empty when it is not on the screen.
  json seen(const std::string& name) {
    widgets = driver->call("widgets").value("windows", json::array());
    json widget = findWidget(widgets, name);
    return widget.is_object() && widget.value("mapped", false) && widget.contains("x") ? widget
                                                                                       : json::object();
  }

  bool clickOn(const std::string& name, int button = 1) {
    if (!drawn(name)) {
      return false;
    }
    return Hand::click(findWidget(widgets, name), button);
  }

  // The search window, opened by a click on the status item, with the keyboard in its field.
  void openSearch() {
    ASSERT_TRUE(clickOn("StatusItem")) << widgets;
    ASSERT_TRUE(drawn("SearchWindow")) << widgets;
    ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchWindow").value("active", false); }))
        << findWidget(widgets, "SearchWindow");
    ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchTextField").value("focused", false); }))
        << findWidget(widgets, "SearchTextField");
  }

  // The arguments of the calls Kiv_UI made of the sync application with that method.
  std::vector<json> callsOf(const std::string& method) {
    std::vector<json> found;
    const json calls = control({"dump"}).second["ui"]["calls"];
    for (const auto& call : calls) {
      if (call.value("method", "") == method) {
        found.push_back(call.value("args", json::object()));
      }
    }
    return found;
  }

  void features(const json& flags) { ui("updateFeatureFlips", json({{"features", flags}}).dump()); }

  // The drawn widget showing the text, the first in the trees; empty when none is on the screen.
  static json withText(const json& trees, const std::string& text) {
    for (const auto& widget : trees) {
      if (widget.value("text", "") == text && widget.value("mapped", false) && widget.contains("x")) {
        return widget;
      }
      if (widget.contains("children")) {
        if (json found = withText(widget["children"], text); !found.empty()) {
          return found;
        }
      }
    }
    return json::object();
  }
  json seenText(const std::string& text) {
    widgets = driver->call("widgets").value("windows", json::array());
    return withText(widgets, text);
  }

  // The drawn widget showing the text where it can be seen: its middle within every scrolled
  // view around it (a row scrolled out of its list stays mapped), or with `whole` all of its height
  // and a few pixels of its row around it; empty when there is none.
  struct Clip {
    int left = -1000000, top = -1000000, right = 1000000, bottom = 1000000;
  };
  static json inSightIn(const json& trees, const std::string& text, Clip clip, bool whole = false) {
    for (const auto& widget : trees) {
      if (!widget.value("mapped", false) || !widget.contains("x")) {
        continue;
      }
      Clip inner = clip;
      if (widget.value("type", "").find("ScrolledWindow") != std::string::npos) {
        inner.left = std::max(inner.left, widget.value("x", 0));
        inner.top = std::max(inner.top, widget.value("y", 0));
        inner.right = std::min(inner.right, widget.value("x", 0) + widget.value("width", 0));
        inner.bottom = std::min(inner.bottom, widget.value("y", 0) + widget.value("height", 0));
      }
      const auto [x, y] = Hand::middle(widget);
      const int top = whole ? widget.value("y", 0) - 4 : y;
      const int bottom = whole ? widget.value("y", 0) + widget.value("height", 0) + 4 : y + 1;
      if (widget.value("text", "") == text && x >= inner.left && x < inner.right && top >= inner.top &&
          bottom <= inner.bottom) {
        return widget;
      }
      if (widget.contains("children")) {
        if (json found = inSightIn(widget["children"], text, inner, whole); !found.empty()) {
          return found;
        }
      }
    }
    return json::object();
  }
  json inSight(const std::string& text, bool whole = false) {
    widgets = driver->call("widgets").value("windows", json::array());
    return inSightIn(widgets, text, {}, whole);
  }

  // Types into the search field, as a person does, and waits for the first result.
  void search(const std::string& text, const std::string& firstResult) {
    ASSERT_TRUE(Hand::type(text));
    ASSERT_TRUE(kiv::test::waitUntil([&] { return !seenText(firstResult).empty(); })) << widgets;
  }
};

// The cloud's files at the path: listed by the cloud's index and, for the local drive's folder, on
// disk.
void putFiles(const fs::path& base, const std::vector<std::string>& folders,
              const std::vector<std::string>& files) {
  cloud::CloudIndex index;
  for (const auto& folder : folders) {
    index.put({.path = folder, .folder = true});
    fs::create_directories(base / "cloud" / folder);
  }
  int n = 0;
  for (const auto& file : files) {
    index.put({.path = file, .size = 1024 * (1 + n % 7), .modified = 1700000000 + 60 * n++});
  }
  fs::create_directories(base);
  index.save(base / "cloud.index.json");
}

// A transfers scenario of uploads under way (read by kiv-syncpeer at each call): `count` files,
// each `step` percent further on. The window lists the furthest first: upload-00.txt at the top,
// in the same order at every step.
void writeUploads(const fs::path& base, int count, int step, int problemItems = 0) {
  json uploads = json::array();
  for (int i = 0; i < count; ++i) {
    const int done = std::min(99, 50 - i + step);
    char name[32];
    std::snprintf(name, sizeof name, "upload-%02d.txt", i);
    uploads.push_back(
        {{"name", name}, {"size", 1000000}, {"bytesCompleted", done * 10000}, {"syncEventSeqNo", 100 + i}});
  }
  fs::create_directories(base);
  const fs::path file = base / "ui-transfers.json";
  const fs::path partial = base / "ui-transfers.json.part";
  std::ofstream(partial) << json({{"uploads", uploads},
                                  {"upload",
                                   {{"fileTotal", count + 5},
                                    {"fileCompleted", 5},
                                    {"byteTotal", (count + 5) * 1000000},
                                    {"byteCompleted", 5000000 + step * 100000}}},
                                  {"problemItemsCount", problemItems}})
                                .dump();
  fs::rename(partial, file);
}

TEST_F(InputTest, AClickOutsideHidesTheSearchWindowAndTheIconClickThatFollowsDoesNotReopenIt) {
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  json window = seen("SearchWindow");
  EXPECT_FALSE(window.value("decorated", true)) << window;  // a panel: no title bar
  screenshot("focus-search-open.png");

  // A click on the desktop beside it takes the focus away: the window hides.
  ASSERT_TRUE(Hand::click(40, 760));
  EXPECT_TRUE(drawn("SearchWindow", false)) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Search window lost focus, closing."); }));
  screenshot("focus-search-hidden.png");

  // Opened again, then a click outside and at once one on the status item, as a person who means
  // to close it: the icon's click comes within 0.3 s of the close and does not reopen it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the grace of the last close
  openSearch();
  ASSERT_TRUE(drawn("StatusItem"));
  const auto [ix, iy] = Hand::middle(findWidget(widgets, "StatusItem"));
  ASSERT_TRUE(Hand::xdo({"mousemove", "--sync", "40", "760", "click", "1", "mousemove", "--sync",
                         std::to_string(ix), std::to_string(iy), "click", "1"}));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return logged("Ignoring search show; window was just dismissed by focus loss"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(seen("SearchWindow").empty()) << findWidget(widgets, "SearchWindow");
  screenshot("focus-icon-click-within-grace.png");

  // Later, the icon opens it again.
  ASSERT_TRUE(clickOn("StatusItem"));
  EXPECT_TRUE(drawn("SearchWindow")) << widgets;
  quit();
}

// Return presses a window's or a pop-over's default button, Escape its cancel button: the wizard's
// Next and Finish, the what's-new dialog's "Not Now", the send-to-sign pop-over's "Got it".
TEST_F(InputTest, ReturnAndEscapeAnswerTheDefaultAndCancelButtons) {
  ASSERT_TRUE(startUsed(true)) << "Xvfb could not start (scripts/gui.sh installs it)";
  const fs::path scenario = base / "wizard.json";
  std::ofstream(scenario) << json{
      {"features", {{"hideUnhideEnabled", true}, {"sendToSignEnabled", true}}},
      {"steps", {"showFTUX"}}}.dump();
  EXPECT_EQ(control({"ftux", scenario.string()}).first, 0);
  ASSERT_TRUE(drawn("FTUXFreshInstallNextButtonOnPageOne")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("FTUXFreshInstallWindow").value("active", false); }));
  screenshot("keys-wizard-page-1.png");
  for (const char* next : {"FTUXFreshInstallNextButtonOnPageTwo", "FTUXFreshInstallNextButtonOnPageThree",
                           "FTUXFreshInstallFinishButton"}) {
    ASSERT_TRUE(Hand::key("Return"));
    ASSERT_TRUE(drawn(next)) << next << widgets;
  }
  screenshot("keys-wizard-last-page.png");
  ASSERT_TRUE(Hand::key("Return"));  // Finish
  EXPECT_TRUE(drawn("FTUXFreshInstallWindow", false)) << widgets;

  // A what's-new dialog: Escape is its "Not Now".
  EXPECT_EQ(control({"prompt", "17", R"({"name": "FPEFTUX_hide_unhide"})"}).first, 0);
  ASSERT_TRUE(drawn("FPEFTUXHideUnhideCloseButton")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("FPEFTUXHideUnhideWindow").value("active", false); }));
  screenshot("keys-whats-new.png");
  ASSERT_TRUE(Hand::key("Escape"));
  EXPECT_TRUE(drawn("FPEFTUXHideUnhideWindow", false)) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json metrics = control({"dump"}).second["ui"]["metrics"];
    for (const auto& metric : metrics) {
      if (metric.value("metricName", "") == "HIDE_UNHIDE_FTUX_DISMISSED") {
        return metric["keyValuePairs"] == json({{"user_response", "Close via dialog button"}});
      }
    }
    return false;
  }));

  // The next onboarding item is a pop-over, which takes the keyboard: Return is its "Got it".
  std::ofstream(scenario) << json{{"steps", {"showFTUX"}}}.dump();
  EXPECT_EQ(control({"ftux", scenario.string()}).first, 0);
  ASSERT_TRUE(drawn("SendToSignPopoverGotItButton")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return seen("FPEWhatsNewSendToSignPopover").value("active", false);
  })) << findWidget(widgets, "FPEWhatsNewSendToSignPopover");
  screenshot("keys-popover.png");
  ASSERT_TRUE(Hand::key("Return"));
  EXPECT_TRUE(drawn("SendToSignPopoverGotItButton", false)) << widgets;
  quit();
}

// The transfers window as kiv-syncpeer sends it: its groups open as sent, the pointer over an
// upload shows Stop Upload, whose question answers Escape (no stop) and Return (the stop is sent),
// and a second of updates leaves the list where it was scrolled.
TEST_F(InputTest, TheTransfersWindowKeepsItsGroupsAndPlaceAndAnUploadStopsFromItsHoverButton) {
  writeUploads(base, 40, 0);
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  features({{"uploadCancellationEnabled", true}});
  openSearch();
  ASSERT_TRUE(clickOn("transfersButton"));
  ASSERT_TRUE(drawn("TransfersWindow")) << widgets;
  // Every group open as sent: the uploads' rows are shown, nothing folded by opening the window.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !seenText("upload-00.txt").empty(); })) << widgets;
  EXPECT_TRUE(findWidget(widgets, "StopUploadButton").is_null()) << "no row is hovered yet";
  screenshot("transfers-opened.png");

  // The pointer over the first upload: its row shows Stop Upload.
  const json row = seenText("upload-00.txt");
  const auto [rx, ry] = Hand::middle(row);
  ASSERT_TRUE(Hand::moveTo(rx, ry));
  ASSERT_TRUE(drawn("StopUploadButton")) << widgets;
  json stop = findWidget(widgets, "StopUploadButton");
  EXPECT_LE(stop.value("y", 0), ry) << stop;
  EXPECT_GE(stop.value("y", 0) + stop.value("height", 0), ry) << stop;
  screenshot("transfers-hover-stop-upload.png");

  // Its question: Escape leaves the upload going.
  ASSERT_TRUE(Hand::click(stop));
  ASSERT_TRUE(drawn("StopUploadConfirmation")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("StopUploadConfirmation").value("active", false); }));
  screenshot("transfers-stop-upload-question.png");
  ASSERT_TRUE(Hand::key("Escape"));
  EXPECT_TRUE(drawn("StopUploadConfirmation", false)) << widgets;
  EXPECT_TRUE(callsOf("cancelUpload").empty());

  // Again, and Return stops it.
  ASSERT_TRUE(Hand::moveTo(rx + 3, ry));
  ASSERT_TRUE(drawn("StopUploadButton")) << widgets;
  ASSERT_TRUE(Hand::click(findWidget(widgets, "StopUploadButton")));
  ASSERT_TRUE(drawn("StopUploadConfirmation")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("StopUploadConfirmation").value("active", false); }));
  ASSERT_TRUE(Hand::key("Return"));
  EXPECT_TRUE(drawn("StopUploadConfirmation", false)) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !callsOf("cancelUpload").empty(); }));
  EXPECT_EQ(callsOf("cancelUpload").front().value("syncEventSeqNo", json()), 100)
      << callsOf("cancelUpload").front();

  // Scrolled down the list, it stays there through a second and a half of progress.
  ASSERT_TRUE(Hand::scroll(rx, ry, true, 6));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inSight("upload-00.txt").empty(); })) << "scrolled";
  const auto placeOf = [&](const std::string& text) {
    const json widget = inSight(text);
    return widget.empty() ? -1 : widget.value("y", -1);
  };
  std::string shownRow;
  for (int i = 1; i < 40 && shownRow.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "upload-%02d.txt", i);
    if (placeOf(name) >= 0) {
      shownRow = name;
    }
  }
  ASSERT_FALSE(shownRow.empty()) << widgets;
  const int before = placeOf(shownRow);
  // The total under the list, as the updates change it.
  const auto uploaded = [&] {
    const std::string all = seen("TransfersWindow").dump();
    const auto at = all.find("\"text\":\"Uploaded ");
    return at == std::string::npos ? std::string() : all.substr(at, all.find('"', at + 8) - at);
  };
  const std::string totalBefore = uploaded();
  ASSERT_FALSE(totalBefore.empty()) << widgets;
  for (int step = 1; step <= 6; ++step) {
    writeUploads(base, 40, step * 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(kiv::test::waitUntil([&] { return uploaded() != totalBefore; })) << "the updates were drawn";
  EXPECT_EQ(placeOf(shownRow), before) << shownRow;
  EXPECT_TRUE(inSight("upload-00.txt").empty()) << "the list did not jump back to the top";
  screenshot("transfers-scrolled-after-updates.png");
  quit();
}

// Typed searches answered by the cloud: a right click on a result opens its menu where it was
// clicked, scrolling to the end asks for the next page, and a double click opens the result.
TEST_F(InputTest, ResultsOpenTheirMenuAtTheRowPageOnScrollAndOpenOnDoubleClick) {
  std::vector<std::string> files;
  for (int i = 0; i < 45; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "Reports/report-%02d.txt", i);
    files.emplace_back(name);
  }
  putFiles(base, {"Reports"}, files);
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  search("report", "report-00.txt");
  screenshot("results-shown.png");

  // A right click on the third result: the menu opens at the click.
  const json third = seenText("report-02.txt");
  ASSERT_FALSE(third.empty());
  const auto [cx, cy] = Hand::middle(third);
  ASSERT_TRUE(Hand::click(cx, cy, 3));
  ASSERT_TRUE(drawn("OpenContextMenuItem")) << widgets << [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv"))
      all += kiv::test::readFile(e.path());
    return all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
  }();
  const json open = findWidget(widgets, "OpenContextMenuItem");
  EXPECT_NEAR(open.value("x", 0), cx, 40) << open;
  EXPECT_NEAR(open.value("y", 0), cy, 40) << open;
  screenshot("results-context-menu.png");
  ASSERT_TRUE(Hand::key("Escape"));
  EXPECT_TRUE(drawn("OpenContextMenuItem", false)) << widgets;
  EXPECT_FALSE(seen("SearchWindow").empty()) << "the menu's grab is no focus loss";

  // Ctrl+O, the open shortcut, opens the selected result: Kiv_UI asks for its local path.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchWindow").value("active", false); }));
  ASSERT_TRUE(Hand::click(seenText("report-01.txt")));
  EXPECT_TRUE(callsOf("sysPath").empty());
  ASSERT_TRUE(Hand::key("ctrl+o"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return callsOf("sysPath").size() == 1; }));

  // The wheel to the end of the first page asks for the next one. A click at a time until it does:
  // clicks still to come when the next page arrives would scroll on through it.
  const json table = seen("SearchResultsListTable");
  ASSERT_FALSE(table.empty());
  const auto [tx, ty] = Hand::middle(table);
  EXPECT_TRUE(callsOf("searchMore").empty());
  ASSERT_TRUE(kiv::test::waitUntil([&, x = tx, y = ty] {
    if (!callsOf("searchMore").empty()) {
      return true;
    }
    Hand::scroll(x, y, true, 1);
    return false;
  }));
  // The next page in the list, the list still where it was scrolled to.
  const auto nextPageDrawn = [&] {
    for (int i = 19; i < 39; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "report-%02d.txt", i);
      if (!seenText(name).empty()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return nextPageDrawn() && findWidget(widgets, "MoreSearchResultsSpinner").is_null();
  })) << widgets;
  screenshot("results-next-page.png");

  // A double click on a result in sight opens it: Kiv_UI asks for its local path. A row in sight
  // whole: the list scrolls a row partly out of sight into view as it is clicked, and the second
  // click then lands elsewhere.
  json shown;
  for (int i = 10; i < 45 && shown.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "report-%02d.txt", i);
    shown = inSight(name, true);
  }
  ASSERT_FALSE(shown.empty()) << widgets;
  ASSERT_TRUE(Hand::doubleClick(shown));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return callsOf("sysPath").size() == 2; }));
  quit();
}

// A right click on a result selects it before its menu opens, so that the preview and the menu's
// items are of the row clicked; a name longer than its column ends in an ellipsis inside the list.
TEST_F(InputTest, ARightClickSelectsItsResultAndALongNameEndsInAnEllipsis) {
  const std::string longName =
      "report quarterly figures for every region and every product line of the company, with the "
      "notes of each meeting held about them.txt";
  putFiles(base, {"Reports"}, {"Reports/report-00.txt", "Reports/report-01.txt", "Reports/" + longName});
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  search("report", "report-00.txt");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !seenText(longName).empty(); })) << widgets;
  screenshot("results-long-name.png");

  const json table = seen("SearchResultsListTable");
  const json name = seenText(longName);
  EXPECT_TRUE(name.value("ellipsized", false)) << name;
  EXPECT_LE(name.value("x", 0) + name.value("width", 0), table.value("x", 0) + table.value("width", 0))
      << name << table;
  const json shortName = seenText("report-00.txt");
  ASSERT_FALSE(shortName.empty()) << widgets;
  EXPECT_FALSE(shortName.value("ellipsized", false)) << "a short name shows whole: " << shortName;

  // The row selected by the right click, its name in the preview.
  const auto selectedName = [&] {
    std::function<std::string(const json&)> walk = [&](const json& widget) -> std::string {
      if (widget.value("selected", false) && widget.contains("children")) {
        const json shown = findWidget(widget["children"], "SearchResultsItemName");
        return shown.is_null() ? std::string() : shown.value("text", "");
      }
      for (const auto& child : widget.value("children", json::array())) {
        if (auto found = walk(child); !found.empty()) {
          return found;
        }
      }
      return {};
    };
    return walk(seen("SearchResultsListTable"));
  };
  ASSERT_TRUE(Hand::click(name, 3));
  ASSERT_TRUE(drawn("OpenContextMenuItem")) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return selectedName() == longName; })) << selectedName();
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return seen("SearchPreviewFileNameLabel").value("text", "") == longName;
  })) << findWidget(widgets, "SearchPreviewFileNameLabel");
  // The preview shows the long name wrapped in its pane, the window as wide as before, and the
  // file's type icon as wide as the pane, not at the size of a row's.
  EXPECT_LE(seen("SearchPreviewFileNameLabel").value("width", 0), 320)
      << findWidget(widgets, "SearchPreviewFileNameLabel");
  const json icon = seen("SearchPreviewImageIcon");
  EXPECT_GE(icon.value("pictureHeight", 0), seen("PreviewView").value("width", 0) * 3 / 4) << icon;
  screenshot("results-right-click-selects.png");
  ASSERT_TRUE(Hand::key("Escape"));
  EXPECT_TRUE(drawn("OpenContextMenuItem", false)) << widgets;
  quit();
}

// The transfers window split in two groups: each as high as its rows, the downloads right below the
// uploads.
TEST_F(InputTest, TheTransfersGroupsAreAsHighAsTheirRows) {
  fs::create_directories(base);
  std::ofstream(base / "ui-transfers.json") << R"({
      "uploads": [{"name": "slides.key", "size": 1000000, "bytesCompleted": 700000, "syncEventSeqNo": 1},
                  {"name": "notes.txt", "size": 1000, "bytesCompleted": 100, "syncEventSeqNo": 2}],
      "downloads": [{"name": "video.mp4", "size": 5000000, "bytesCompleted": 1000000, "syncEventSeqNo": 3}],
      "upload": {"fileTotal": 10, "fileCompleted": 4, "byteTotal": 2000000, "byteCompleted": 1500000},
      "download": {"fileTotal": 3, "fileCompleted": 1, "byteTotal": 6000000, "byteCompleted": 2000000}})";
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  ASSERT_TRUE(clickOn("transfersButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return !seenText("video.mp4").empty() && !seenText("notes.txt").empty();
  })) << widgets;
  screenshot("transfers-split-groups.png");
  const json uploads = seen("TransfersUploadsTable");
  const json lastUpload = seenText("notes.txt");
  const json downloads = seen("TransfersDownloadsTable");
  ASSERT_FALSE(uploads.empty()) << widgets;
  ASSERT_FALSE(downloads.empty()) << widgets;
  // Below the last upload's row (at most a row's height below its name), the downloads begin.
  const int uploadsEnd = uploads.value("y", 0) + uploads.value("height", 0);
  EXPECT_LE(uploadsEnd, lastUpload.value("y", 0) + lastUpload.value("height", 0) + 24)
      << uploads << lastUpload;
  EXPECT_LE(downloads.value("y", 0), uploadsEnd + 24) << downloads << uploads;
  quit();
}

// The recent items: a click selects a row and gives the list the keyboard, the arrow keys move the
// selection, a click back in the field takes the focus and clears it, a double click opens one.
TEST_F(InputTest, TheRecentsListTakesTheFocusAndLosesItsSelectionWithIt) {
  putFiles(base, {"Notes"}, {});
  int age = 3;
  for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"}) {
    const fs::path file = base / "cloud" / "Notes" / name;
    std::ofstream(file) << name;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(age--));
  }
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !seenText("beta.txt").empty(); })) << widgets;
  ASSERT_TRUE(Hand::click(seenText("beta.txt")));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("RecentsList").value("focused", false); })) << widgets;
  const auto selectedName = [&] {
    const json list = seen("RecentsList");
    std::function<std::string(const json&)> walk = [&](const json& widget) -> std::string {
      if (widget.value("selected", false) && widget.contains("children")) {
        const json name = findWidget(widget["children"], "RecentItemName");
        return name.is_null() ? std::string() : name.value("text", "");
      }
      for (const auto& child : widget.value("children", json::array())) {
        if (auto found = walk(child); !found.empty()) {
          return found;
        }
      }
      return {};
    };
    return walk(list);
  };
  EXPECT_TRUE(kiv::test::waitUntil([&] { return selectedName() == "beta.txt"; })) << seen("RecentsList");
  screenshot("recents-selected.png");
  // Down selects the row drawn below.
  const int betaY = seenText("beta.txt").value("y", 0);
  std::string below;
  for (const char* name : {"alpha.txt", "gamma.txt"}) {
    const int y = seenText(name).value("y", 0);
    if (y > betaY && (below.empty() || y < seenText(below).value("y", 0))) {
      below = name;
    }
  }
  ASSERT_FALSE(below.empty()) << seen("RecentsList");
  ASSERT_TRUE(Hand::key("Down"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return selectedName() == below; })) << selectedName();

  // Back in the field: the list has lost the focus and its selection.
  ASSERT_TRUE(clickOn("SearchTextField"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchTextField").value("focused", false); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return selectedName().empty(); })) << seen("RecentsList");
  screenshot("recents-blurred.png");

  EXPECT_TRUE(callsOf("sysPath").empty());
  ASSERT_TRUE(Hand::doubleClick(seenText("gamma.txt")));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !callsOf("sysPath").empty(); }));
  quit();
}

// "Problem Items", the link in the transfers window's unsuccessful group, opens the problem items.
TEST_F(InputTest, TheProblemItemsLinkOpensTheProblemItemsWindow) {
  writeUploads(base, 1, 0, 2);
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  ASSERT_TRUE(clickOn("transfersButton"));
  ASSERT_TRUE(drawn("TransfersWindow")) << widgets;
  if (!drawn("UnsuccessfulTransfersView")) {
    ASSERT_TRUE(clickOn("TransfersUnsuccessfulDisclosure"));
  }
  ASSERT_TRUE(drawn("UnsuccessfulTransfersView")) << widgets;
  const json text = findWidget(widgets, "UnsuccessfulTransfersView");
  ASSERT_TRUE(text.contains("links")) << text;
  screenshot("transfers-problem-items-link.png");
  ASSERT_TRUE(Hand::click(text["links"][0]));
  EXPECT_TRUE(drawn("ProblemItemsLegacyWindow")) << widgets;
  screenshot("problem-items-from-link.png");
  quit();
}

// What the window manager shows of the windows' styles: the search window has no title bar, the
// preferences window cannot be resized (a drag on its corner leaves it as it was), and the wait
// window of a log-out offers no way to close it.
TEST_F(InputTest, WindowStylesReachTheWindowManager) {
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  features({{"hideUnhideEnabled", true}});  // the gear menu offers the preferences with one to set
  openSearch();
  json search = seen("SearchWindow");
  EXPECT_FALSE(search.value("decorated", true));
  EXPECT_NE(windowProperty(search.value("xid", 0UL), "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"),
            std::string::npos)
      << windowProperty(search.value("xid", 0UL), "_NET_FRAME_EXTENTS");

  // The preferences, from the gear menu under its button.
  ASSERT_TRUE(clickOn("GearButton"));
  ASSERT_TRUE(drawn("GearMenuItemPreferences")) << widgets;
  const json gear = findWidget(widgets, "GearButton");
  const json preferences = findWidget(widgets, "GearMenuItemPreferences");
  EXPECT_GE(preferences.value("y", 0), gear.value("y", 0) + gear.value("height", 0) - 2)
      << preferences << gear;
  EXPECT_NEAR(preferences.value("x", 0), gear.value("x", 0), 60) << preferences << gear;
  EXPECT_FALSE(widgets.dump().find("GearMenuItemGear") != std::string::npos &&
               findWidget(widgets, "GearMenuItemGear").value("mapped", false))
      << "a pull-down shows no title item";
  screenshot("styles-gear-menu.png");
  ASSERT_TRUE(Hand::click(preferences));
  ASSERT_TRUE(drawn("PreferencesWindow")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("PreferencesWindow").value("active", false); }));
  json window = seen("PreferencesWindow");
  EXPECT_FALSE(window.value("resizable", true));
  std::string actions;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    actions = windowProperty(window.value("xid", 0UL), "_NET_WM_ALLOWED_ACTIONS");
    return actions.find("_NET_WM_ACTION_MOVE") != std::string::npos &&
           actions.find("_NET_WM_ACTION_RESIZE") == std::string::npos;
  })) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  const int width = window.value("width", 0);
  const int height = window.value("height", 0);
  // Dragged by its bottom right corner, just outside its content, where the frame is.
  const int cornerX = window.value("x", 0) + width + 2;
  const int cornerY = window.value("y", 0) + height + 2;
  ASSERT_TRUE(Hand::drag(cornerX, cornerY, cornerX + 120, cornerY + 90));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  window = seen("PreferencesWindow");
  EXPECT_EQ(window.value("width", 0), width);
  EXPECT_EQ(window.value("height", 0), height);
  screenshot("styles-preferences-not-resized.png");

  // The wait window of a log-out, from a Kiv_UI started for it alone.
  const fs::path heartbeat = home.home() / "logout-heartbeat";
  std::ofstream(heartbeat) << "";
  const std::string waitDriver = (home.platformRoot() / "driver" / "wait").string();
  std::unique_ptr<PeerProcess> waiting;
  {
    kiv::test::ScopedEnv driverEnv("KIV_UI_DRIVER", waitDriver);
    waiting = std::make_unique<PeerProcess>(kiv::test::builtProgram("Kiv_UI"),
                                            std::vector<std::string>{"--logout-progress", "--timeout", "60",
                                                                     "--observe-file", heartbeat.string()});
  }
  kiv::platform::ui::uitest::Driver waitWindows(waitDriver);
  json wait;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    wait = findWidget(waitWindows.call("widgets").value("windows", json::array()), "logoutwait");
    return wait.is_object() && wait.value("mapped", false) && wait.contains("xid");
  })) << wait;
  // No close button: the window manager draws no frame of its own, and the window's own title bar
  // shows its title and no button.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    wait = findWidget(waitWindows.call("widgets").value("windows", json::array()), "logoutwait");
    return wait.value("titleBar", json::object()).value("title", "") == "Kiv Drive";
  })) << wait;
  EXPECT_EQ(wait["titleBar"].value("buttons", "?"), "") << wait["titleBar"];
  std::string extents;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    extents = windowProperty(wait.value("xid", 0UL), "_NET_FRAME_EXTENTS");
    return extents.find("= 0, 0, 0, 0") != std::string::npos;
  })) << extents;
  // Nor does the window manager's close key close it.
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return findWidget(waitWindows.call("widgets").value("windows", json::array()), "logoutwait")
        .value("active", false);
  }));
  ASSERT_TRUE(Hand::key("alt+F4"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  wait = findWidget(waitWindows.call("widgets").value("windows", json::array()), "logoutwait");
  EXPECT_TRUE(wait.value("mapped", false)) << wait;
  screenshot("styles-wait-window.png");
  waiting.reset();
  quit();
}

// Search in a folder: its button lights up under the pointer; the chooser is a file chooser
// rooted at the drive; cancelled it leaves the search unscoped, and a folder typed into it scopes
// the search.
TEST_F(InputTest, SearchInFolderPicksAFolderInAFileChooser) {
  putFiles(base, {"Docs", "Other"}, {"Docs/plan.txt", "Other/plan-b.txt"});
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  features({{"kivRootPath", (base / "cloud").string()}});
  openSearch();
  // The untinted button is dimmed until the pointer is over it.
  json button = seen("searchInFolderButton");
  EXPECT_NEAR(button.value("opacity", 1.0), 0.45, 0.01) << button;
  const auto [bx, by] = Hand::middle(button);
  ASSERT_TRUE(Hand::moveTo(bx, by));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !seen("searchInFolderButton").contains("opacity"); }));
  ASSERT_TRUE(Hand::moveTo(bx, by + 120));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return seen("searchInFolderButton").contains("opacity"); }));
  ASSERT_TRUE(clickOn("searchInFolderButton"));
  ASSERT_TRUE(drawn("OpenPanel")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("OpenPanel").value("active", false); }));
  EXPECT_EQ(findWidget(widgets, "OpenPanel").value("title", ""), "Choose a Kiv folder to search");
  screenshot("search-in-folder-chooser.png");
  ASSERT_TRUE(Hand::key("Escape"));
  EXPECT_TRUE(drawn("OpenPanel", false)) << widgets;
  ASSERT_TRUE(drawn("SearchWindow")) << widgets;  // shown again after the panel
  EXPECT_TRUE(seen("SearchInFolderLabel").empty());

  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchWindow").value("active", false); }));
  ASSERT_TRUE(clickOn("searchInFolderButton"));
  ASSERT_TRUE(drawn("OpenPanel")) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("OpenPanel").value("active", false); }));
  ASSERT_TRUE(Hand::key("ctrl+l"));
  ASSERT_TRUE(Hand::type((base / "cloud" / "Docs").string()));
  ASSERT_TRUE(Hand::key("Return"));
  screenshot("search-in-folder-typed.png");
  EXPECT_TRUE(drawn("OpenPanel", false)) << widgets;
  ASSERT_TRUE(drawn("SearchInFolderLabel")) << widgets;
  EXPECT_EQ(findWidget(widgets, "SearchInFolderLabel").value("text", ""), "Docs");
  // A search now finds what the folder holds only.
  ASSERT_TRUE(clickOn("SearchTextField"));
  search("plan", "plan.txt");
  EXPECT_TRUE(seenText("plan-b.txt").empty()) << widgets;
  screenshot("search-in-folder-scoped.png");
  quit();
}

}  // namespace
}  // namespace kiv::peers
