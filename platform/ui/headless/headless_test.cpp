/*
 * Drives the headless backend through its own socket inside one process: the test's thread runs
 * the application while a second thread plays the client with a Driver. The delegate's launched
 * function creates the server and the windows on the main thread, then the client clicks, types
 * and reads the window tree back as JSON. An action runs after its reply, so the client polls with
 * waitUntil before it checks an effect. The client's call to terminate lets run() return; joining
 * the client then makes the values written on both threads readable without locks. The application
 * object is shared between tests, so a test installs its own delegate before it calls run().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/radiogroup.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/textfield.h"
#include "platform/ui/core/window.h"
#include "platform/ui/headless/driver.h"
#include "platform/ui/headless/driverserver.h"
#include "testing/support/testsupport.h"

namespace kpui = kiv::platform::ui;

namespace {

// Runs the application on the test's (main) thread with a delegate made of two functions.
struct ScriptedDelegate : kpui::ApplicationDelegate {
  // Must be set before run(): it is called without a check, and an empty std::function throws
  // std::bad_function_call.
  std::function<void()> launched;
  // Counted rather than flagged, so that a test can tell one notification from two.
  int terminations = 0;
  void applicationDidFinishLaunching() override { launched(); }
  void applicationWillTerminate() override { ++terminations; }
};

// Fetches a fresh tree per call, so polling with it sees changes. Gives a JSON null when no window
// is up.
nlohmann::json frontWindow(kpui::uitest::Driver& driver) {
  const auto windows = driver.tree()["windows"];
  return windows.empty() ? nlohmann::json() : windows[0];
}

// Looks at the content's direct children and no deeper. A child without an id reads as "" and is
// passed over; with no "status" child the result is empty.
std::string labelText(const nlohmann::json& window) {
  for (const auto& node : window["content"]["children"]) {
    if (node.value("id", "") == "status") {
      return node["props"]["text"];
    }
  }
  return "";
}

}  // namespace

// Follows one alert from the click that opens it to the label that shows its response, then tries
// refused requests and custom operations, and closes the window before ending the application.
TEST(HeadlessDriver, ShowsWindowsClicksControlsAndAnswersAlerts) {
  kiv::test::TempDir dir;
  const std::string socket = (dir / "driver").string();
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  // Filled in by launched but owned out here, so the server outlives run() and its socket file can
  // still be examined afterwards.
  std::unique_ptr<kpui::headless::DriverServer> server;
  std::shared_ptr<kpui::Window> window;
  std::string status = "idle";
  int closed = 0;
  int redraws = 0;  // what a drawing backend is told
  delegate->launched = [&] {
    server = std::make_unique<kpui::headless::DriverServer>(socket);
    app.onNeedsDisplay([&] { ++redraws; });
    // A backend's own requests, answered on the main thread.
    kpui::headless::DriverServer::addOperation("echo", [&](const nlohmann::json& request) {
      EXPECT_TRUE(app.isMainThread());
      return nlohmann::json{{"ok", true}, {"got", request.value("value", 0)}};
    });
    // The return type is spelled out because the body only throws: it would be deduced as void,
    // which does not fit Operation.
    kpui::headless::DriverServer::addOperation(
        "fails", [](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("no screen"); });
    window = kpui::Window::create("main");
    window->setTitle("Kiv Drive");
    // The builder reads status whenever it runs, so the text the button's action stores appears in
    // a later tree: "idle" first, "1001" after the answer.
    window->setContent([&] {
      return kpui::Node(kpui::kind::kVStack, "stack")
          .child(kpui::label("status", status))
          .child(kpui::button("ask", "Ask",
                              [&] {
                                // The alert can live on the stack because runModal holds this
                                // action until the alert is answered. Its response is stored only
                                // after that.
                                kpui::Alert alert;
                                alert.messageText = "Keep it?";
                                alert.addButton("Keep");
                                alert.addButton("Drop");
                                status = std::to_string(alert.runModal());
                              }))
          .child(kpui::button("close", "Close", [&] { window->close(); }));
    });
    window->onClosed([&] { ++closed; });
    window->setStandardButtonHidden(kpui::Window::StandardButton::zoom, true);
    window->show();
    window->center();
  };
  app.setDelegate(delegate);

  // The client needs a thread of its own because run() occupies this one until terminate is
  // called.
  auto test = std::async(std::launch::async, [&] {
    kpui::uitest::Driver driver(socket);
    auto front = frontWindow(driver);
    EXPECT_EQ(front["title"], "Kiv Drive");
    EXPECT_EQ(front["centered"], true);
    EXPECT_EQ(front["hiddenButtons"], nlohmann::json::array({"zoom"}));
    EXPECT_EQ(labelText(front), "idle");

    EXPECT_TRUE(driver.click("ask"));
    // The click was answered before its action ran, so the alert may not be in the first tree
    // fetched.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return !driver.tree()["alerts"].empty(); }));
    // The modal loop still serves the driver and draws the window.
    const auto alert = driver.tree()["alerts"][0];
    EXPECT_EQ(alert["messageText"], "Keep it?");
    EXPECT_EQ(alert["buttons"], nlohmann::json::array({"Keep", "Drop"}));
    // Buttons are numbered from 0, so with two of them 2 is out of range. The refusal leaves the
    // alert up for the next answer.
    EXPECT_FALSE(driver.answerAlert(2));
    EXPECT_TRUE(driver.answerAlert(1));
    // Responses start at 1000 for the first button, so button 1 gives 1001. The label changes once
    // runModal has returned on the main thread.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return labelText(frontWindow(driver)) == "1001"; }));
    EXPECT_FALSE(driver.answerAlert(0));  // no alert left

    // An unknown identifier is refused in the reply itself, so there is no effect to wait for.
    EXPECT_FALSE(driver.click("missing"));
    EXPECT_FALSE(driver.click("alert.button.x"));
    // The extra member travels in the request beside "op": the handler reads value 7 and sends it
    // back as "got".
    EXPECT_EQ(driver.call("echo", {{"value", 7}}), nlohmann::json({{"ok", true}, {"got", 7}}));
    EXPECT_EQ(driver.call("fails"), nlohmann::json({{"ok", false}, {"error", "no screen"}}));
    EXPECT_EQ(driver.call("nothing")["error"], "unknown request");
    EXPECT_TRUE(driver.click("close"));
    // Waiting for the window to go before terminating makes sure the close came from the click and
    // not from the application's end.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["windows"].empty(); }));
    app.terminate();
  });
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  // Joins the client and rethrows an exception it ended with. The counters below are read after
  // this point.
  test.get();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(delegate->terminations, 1);
  // Shown, alert up, alert down, closed: each told to a drawing backend.
  EXPECT_GE(redraws, 4);
  // The callback refers to a local of this test while the application lives on, so it has to be
  // taken out before the test returns.
  app.onNeedsDisplay(nullptr);
  // The socket is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // st_mode also holds the file type: a socket's 0140600 masked with 0777 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server.reset();
}

// Rows named by their number, one of them twice as high.
struct NumberedRows : kpui::TableDataSource {
  int rows = 30;
  int numberOfRows() override { return rows; }
  // The rows share one identifier, so the test tells them apart by their index and text.
  kpui::Node viewForRow(int row) override { return kpui::label("row", std::to_string(row)); }
  double heightOfRow(int row) override {
    return row == 0 ? 2 * kpui::Table::kStandardRowHeight : kpui::Table::kStandardRowHeight;
  }
};

// Sends a series of inputs and compares the order in which the callbacks on the main thread heard
// of them. Refused and unchanged inputs must leave no entry in seen.
TEST(HeadlessDriver, TypesIntoFieldsAndSelectsAndScrollsTables) {
  kiv::test::TempDir dir;
  const std::string socket = (dir / "driver").string();
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  std::unique_ptr<kpui::headless::DriverServer> server;
  std::shared_ptr<kpui::Window> window;
  auto field = kpui::TextField::create("field");
  auto table = kpui::Table::create("table");
  auto rows = std::make_shared<NumberedRows>();
  std::vector<std::string> seen;  // main thread
  delegate->launched = [&] {
    server = std::make_unique<kpui::headless::DriverServer>(socket);
    table->setDataSource(rows);
    field->onTextChange([&] { seen.push_back("text " + field->text()); });
    // Records the enumerator's number before deciding the result: the down key is expected as 1
    // and the return key as 3.
    field->onCommand([&](kpui::TextField::Command c) {
      seen.push_back("command " + std::to_string(static_cast<int>(c)));
      return c != kpui::TextField::Command::insertNewline;
    });
    // An empty selection is recorded as -1, the same value the tree shows for the table's
    // selectedRow.
    table->onSelectionChange(
        [&] { seen.push_back("selected " + std::to_string(table->selectedRow().value_or(-1))); });
    // Cut to whole numbers so that the recorded text can be compared exactly with the height
    // computed at the end.
    table->onScroll([&](double bottom, double height) {
      seen.push_back("scrolled " + std::to_string(static_cast<int>(bottom)) + "/" +
                     std::to_string(static_cast<int>(height)));
    });
    window = kpui::Window::create("main");
    window->setContent(
        [&] { return kpui::Node(kpui::kind::kVStack, "stack").child(field->node()).child(table->node()); });
    window->show();
    // Comes back through the tree as an entry of "announcements", with its text and its priority
    // of 90.
    app.announce("3 search results were found.", 90);
  };
  app.setDelegate(delegate);

  auto test = std::async(std::launch::async, [&] {
    kpui::uitest::Driver driver(socket);
    EXPECT_TRUE(driver.type("field", "rep"));
    EXPECT_TRUE(driver.type("field", "rep"));  // no change: nobody is told
    EXPECT_TRUE(driver.key("field", "down"));
    EXPECT_TRUE(driver.key("field", "return"));
    EXPECT_TRUE(driver.select("table", 4));
    EXPECT_TRUE(driver.select("table", 99));  // beyond the rows: nothing selected
    EXPECT_TRUE(driver.scrollToEnd("table"));
    // A table takes no typed text. This refusal and the next come in the reply, and neither adds
    // an entry to seen.
    EXPECT_FALSE(driver.type("table", "x"));
    EXPECT_FALSE(driver.scrollToEnd("missing"));
    nlohmann::json tree;
    // The scroll was the last input sent, so the checks below count on the earlier ones having run
    // once the offset has left "0". The tree is kept outside the lambda for those checks and for
    // the failure message.
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      tree = driver.tree();
      return tree["windows"][0]["content"]["children"][1]["props"]["scrollOffset"] != "0";
    })) << tree;
    const auto& shown = tree["windows"][0]["content"]["children"];
    EXPECT_EQ(shown[0]["props"]["text"], "rep");
    EXPECT_EQ(shown[0]["inputs"], nlohmann::json::array({"key", "type"}));
    // Properties travel as strings, numbers included, so they are compared with text.
    EXPECT_EQ(shown[1]["props"]["rows"], "30");
    EXPECT_EQ(shown[1]["props"]["selectedRow"], "-1");
    // The table's children are the views of its rows; counted from 0, the last of the 30 is at
    // index 29.
    EXPECT_EQ(shown[1]["children"].size(), 30u);
    EXPECT_EQ(shown[1]["children"][29]["props"]["text"], "29");
    EXPECT_EQ(tree["announcements"],
              nlohmann::json::array({{{"text", "3 search results were found."}, {"priority", 90}}}));
    app.terminate();
  });
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  test.get();
  // The client left the window open. It is closed here while the field and table that its content
  // builder refers to still exist.
  window->close();
  // Row 0 is two standard heights and the other 29 rows one each: 2 + 29 = 31. Scrolled to the
  // end, the visible bottom equals this content height.
  const int content = static_cast<int>(31 * kpui::Table::kStandardRowHeight);
  // Seven inputs were accepted but six entries are expected, because typing the same text again
  // told nobody.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "text rep", "command 1", "command 3", "selected 4", "selected -1",
                      "scrolled " + std::to_string(content) + "/" + std::to_string(content)}));
  server.reset();
}

// Checks that a radio list turns down disabled and missing rows before its callback runs, and that
// the driver's close button exists just for a window whose style mask allows closing.
TEST(HeadlessDriver, RadioListRefusesDisabledRowsAndAWindowWithoutCloseButtonStays) {
  kiv::test::TempDir dir;
  const std::string socket = (dir / "driver").string();
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  std::unique_ptr<kpui::headless::DriverServer> server;
  std::shared_ptr<kpui::Window> fixed;
  std::shared_ptr<kpui::Window> plain;
  std::optional<std::size_t> chosen;  // main thread
  std::vector<std::size_t> choices;
  delegate->launched = [&] {
    server = std::make_unique<kpui::headless::DriverServer>(socket);
    fixed = kpui::Window::create("fixed");
    // Clears the one bit and keeps the rest of the default mask.
    fixed->setStyleMask(fixed->styleMask() & ~kpui::Window::kClosable);
    fixed->setContent([&] {
      std::vector<kpui::RadioRow> rows;
      // Gives the identifiers row.a, row.b and row.c; the last member disables row.b. The name is
      // wrapped in std::string because comparing two const char pointers would compare addresses.
      for (const char* name : {"a", "b", "c"}) {
        rows.push_back({std::string("row.") + name, kpui::label({}, name), std::string(name) == "b"});
      }
      // chosen is both read by the builder and written by the callback, so a choice shows when the
      // content is built again: choosing row 2 makes selectedRow "2".
      return kpui::radioGroup("list", std::move(rows), chosen, [&](std::size_t row) {
        chosen = row;
        choices.push_back(row);
      });
    });
    fixed->show();
    plain = kpui::Window::create("plain");
    plain->show();
  };
  app.setDelegate(delegate);

  auto test = std::async(std::launch::async, [&] {
    kpui::uitest::Driver driver(socket);
    // The window shown last is listed first: "plain" is at 0 and "fixed" at 1. Once "plain" is
    // closed, "fixed" moves to 0.
    auto list = [&] { return driver.tree()["windows"][1]["content"]; };
    // With nothing chosen the list has no selectedRow property, unlike a table, which reports
    // "-1"; "none" stands for its absence.
    auto selectedRow = [&] {
      const auto props = list().value("props", nlohmann::json::object());
      return props.value("selectedRow", std::string("none"));
    };
    EXPECT_EQ(selectedRow(), "none");
    EXPECT_FALSE(driver.select("list", 1));  // disabled
    EXPECT_FALSE(driver.click("row.b"));
    // The rows are 0 to 2. A row past the end is refused here, whereas a table accepts it and
    // clears its selection.
    EXPECT_FALSE(driver.select("list", 3));
    // Goes through the general input request, where the row arrives as text, and "x" is not a
    // number.
    EXPECT_FALSE(driver.input("list", "select", "x"));
    EXPECT_TRUE(driver.select("list", 2));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return selectedRow() == "2"; }));
    // Clicking a row's identifier chooses it just as select does, and reaches the callback as row
    // 0.
    EXPECT_TRUE(driver.click("row.a"));
    nlohmann::json shown;
    // Keeps the tree that satisfied the wait, so the checks on the other two rows look at the same
    // moment.
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      shown = list();
      return shown["children"][0]["props"]["state"] == "on";
    })) << shown;
    EXPECT_EQ(shown["children"][1]["props"]["disabled"], "true");
    EXPECT_EQ(shown["children"][2]["props"]["state"], "off");
    // No close button on the first window; the standard one of the second.
    EXPECT_FALSE(driver.click("window.close.fixed"));
    EXPECT_TRUE(driver.click("window.close.plain"));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["windows"].size() == 1; }));
    EXPECT_EQ(driver.tree()["windows"][0]["identifier"], "fixed");
    app.terminate();
  });
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  test.get();
  // Just the two accepted choices arrived, in order; the four refused requests never reached the
  // callback.
  EXPECT_EQ(choices, (std::vector<std::size_t>{2, 0}));
  fixed->close();
  server.reset();
}

// Needs no driver: the application is told to end while launched is still inside an alert's modal
// loop, and both that loop and run() must return.
TEST(HeadlessDriver, TerminatingEndsAModalLoop) {
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  int response = 0;
  delegate->launched = [&] {
    // Posted before runModal takes over the main thread, so the alert's own loop is what has to
    // serve it.
    app.performOnMain([&] { app.terminate(); });
    kpui::Alert alert;
    response = alert.runModal();
  };
  app.setDelegate(delegate);
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  // The abort response tells an alert that was ended from outside from one answered with a button.
  EXPECT_EQ(response, kpui::Alert::kModalResponseAbort);
  EXPECT_EQ(delegate->terminations, 1);
}

// Runs no application, as creating a server and being refused one can be checked without serving
// requests.
TEST(HeadlessDriver, ReplacesOnlyAStaleSocketOfOurs) {
  kiv::test::TempDir dir;
  const std::string path = (dir / "driver").string();
  std::ofstream(path) << "not a socket";
  EXPECT_THROW(kpui::headless::DriverServer{path}, std::runtime_error);
  // The refusal must come before anything is written or removed: the ordinary file still has its
  // text.
  EXPECT_EQ(kiv::test::readFile(path), "not a socket");
  std::filesystem::remove(path);
  { kpui::headless::DriverServer first(path); }  // leaves its socket file behind
  ASSERT_TRUE(std::filesystem::exists(path));
  // Takes over the file the first server left. It stays alive to the end of the test, so the next
  // attempt meets a socket in use.
  kpui::headless::DriverServer second(path);
  // A live server's socket is not taken over.
  EXPECT_THROW(kpui::headless::DriverServer{path}, std::runtime_error);
}

namespace {

// Runs the application on the test's thread: `launched` on the main thread, `drive` on another
// thread with a driver connected; the application ends when `drive` returns.
void runDriven(const std::function<void()>& launched,
               const std::function<void(kpui::uitest::Driver&)>& drive) {
  kiv::test::TempDir dir;
  const std::string socket = (dir / "driver").string();
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  std::unique_ptr<kpui::headless::DriverServer> server;
  delegate->launched = [&] {
    // The server comes first because launched may block in a modal alert; created after it, the
    // server would never be there for the client to answer that alert.
    server = std::make_unique<kpui::headless::DriverServer>(socket);
    launched();
  };
  app.setDelegate(delegate);
  auto test = std::async(std::launch::async, [&] {
    try {
      kpui::uitest::Driver driver(socket);
      drive(driver);
    } catch (...) {
      // Without this a failure in the client would leave run() waiting for ever. The exception is
      // passed on and comes out of test.get().
      app.terminate();
      throw;
    }
    app.terminate();
  });
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  test.get();
  server.reset();
}

// Alerts are listed with the newest last, so back() is the one in front. With none up the result
// is null, and looking up a key in that null gives null again, so polling on a message text works
// before the alert appears.
nlohmann::json lastAlert(kpui::uitest::Driver& driver) {
  const auto alerts = driver.tree()["alerts"];
  return alerts.empty() ? nlohmann::json() : alerts.back();
}

}  // namespace

// Sets up hidden, disabled and linked parts in one modal alert, lets the client work them, and
// reads the state back from the alert once runModal has returned.
TEST(HeadlessAlert, ModalAlertShowsItsControlsAndAnswersWithCheckBoxesSet) {
  int response = 0;
  bool suppressed = false;
  bool second = false;
  bool third = false;
  int toggles = 0;
  std::vector<std::string> clicked;
  runDriven(
      [&] {
        auto alert = std::make_shared<kpui::Alert>();
        alert->messageText = "Remove it?";
        alert->title = "Kiv Drive";
        alert->accessibilityId = "AlertWindow";
        alert->addButton("OK", "AlertButtonOK");
        alert->addButton("Cancel", "AlertButtonCancel");
        // Hiding takes the button out of what the driver sees, but its place in the response
        // numbers stays.
        alert->button(1).hidden = true;
        alert->addButton("Later");
        alert->setupSuppressionButton("Don't ask again", "suppress");
        // The handler finds checked already changed, so switching "second" on enables "third".
        // That is why the client is refused "third" at first and succeeds later.
        alert->checkBox(1) = {"Send logs", "second", false, false, true, [&] {
                                ++toggles;
                                alert->checkBox(2).enabled = alert->checkBox(1).checked;
                              }};
        alert->checkBox(2) = {"Add diagnostics", "third", false, false, false, nullptr};
        // Ranges are half-open offsets into a text of 31 characters: 9 to 14 is "guide" and 23 to
        // 31 is "a folder". The range 3 to 40 runs past the end and yields no link.
        alert->setLinkText("Read the guide or open a folder",
                           {{9, 14, "https://kiv.com/guide"}, {23, 31, "/tmp/folder"}, {3, 40, "bad"}});
        alert->onLinkClicked([&](const std::string& url) { clicked.push_back(url); });
        // Holds launched until the client answers. The boxes keep their state after the alert has
        // closed, so they are read next.
        response = alert->runModal();
        suppressed = alert->suppressionButton()->checked;
        second = alert->checkBox(1).checked;
        third = alert->checkBox(2).checked;
      },
      [&](kpui::uitest::Driver& driver) {
        ASSERT_TRUE(kiv::test::waitUntil([&] { return !lastAlert(driver).is_null(); }));
        auto alert = lastAlert(driver);
        EXPECT_EQ(alert["identifier"], "AlertWindow");
        EXPECT_EQ(alert["modal"], true);
        // Hidden buttons and boxes are not shown and not counted.
        EXPECT_EQ(alert["buttons"], nlohmann::json::array({"OK", "Later"}));
        // A button added without an identifier is listed with an empty one, which keeps both
        // arrays the same length.
        EXPECT_EQ(alert["buttonIds"], nlohmann::json::array({"AlertButtonOK", ""}));
        // These are "second" and "third"; the suppression box is reported apart, under
        // "suppression".
        ASSERT_EQ(alert["checkboxes"].size(), 2u);
        EXPECT_EQ(alert["checkboxes"][1]["enabled"], false);
        EXPECT_EQ(alert["suppression"]["title"], "Don't ask again");
        EXPECT_EQ(alert["linkText"]["links"],
                  nlohmann::json::parse(R"([{"text":"guide","url":"https://kiv.com/guide"},)"
                                        R"({"text":"a folder","url":"/tmp/folder"}])"));

        EXPECT_FALSE(driver.check("third"));  // disabled
        EXPECT_FALSE(driver.check("missing"));
        EXPECT_TRUE(driver.check("second"));
        EXPECT_TRUE(driver.check("second"));  // already on: no second toggle
        EXPECT_TRUE(driver.check("third"));   // enabled by the toggle
        EXPECT_TRUE(driver.check("suppress"));
        EXPECT_EQ(lastAlert(driver)["suppression"]["checked"], true);
        // Links are numbered from 0 among those kept, so 1 is the folder, and 2 would be the
        // dropped range.
        EXPECT_TRUE(driver.click("alert.link.1"));
        EXPECT_FALSE(driver.click("alert.link.2"));
        // The driver counts the buttons shown: 0 is "OK" and 1 is "Later", so 2 is refused
        // although three were added.
        EXPECT_FALSE(driver.answerAlert(2));
        EXPECT_TRUE(driver.answerAlert(1));
        EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["alerts"].empty(); }));
      });
  EXPECT_EQ(response, kpui::Alert::kFirstButtonReturn + 2);  // "Later": the hidden button counts
  EXPECT_TRUE(suppressed);
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(clicked, std::vector<std::string>{"/tmp/folder"});
}

// Checks the order of a non-modal alert's life: showWindow returns, the client answers, the alert
// closes, its completion runs, and the last reference goes.
TEST(HeadlessAlert, WindowedAlertReturnsAtOnceAndCompletesAfterClosing) {
  std::vector<std::string> events;
  std::weak_ptr<kpui::Alert> shown;
  runDriven(
      [&] {
        auto alert = std::make_shared<kpui::Alert>();
        alert->messageText = "Done \xff";  // not UTF-8, as a peer's text may be
        alert->addButton("OK");
        alert->addButton("Show");
        shown = alert;
        // Captures a plain pointer, since a shared one kept in the alert's own completion could
        // keep the alert alive for good and the weak pointer would not expire.
        alert->showWindow([&, raw = alert.get()](int response) {
          events.push_back("completion " + std::to_string(response) +
                           (raw->isVisible() ? " visible" : " closed"));
        });
        events.push_back("returned");
        // The caller lets go of it; the application keeps it while it is up.
      },
      [&](kpui::uitest::Driver& driver) {
        ASSERT_TRUE(kiv::test::waitUntil([&] { return !lastAlert(driver).is_null(); }));
        EXPECT_EQ(lastAlert(driver)["modal"], false);
        // JSON text must be UTF-8, so the stray byte arrives as the replacement character and the
        // rest of the message is kept.
        EXPECT_EQ(lastAlert(driver)["messageText"], "Done \uFFFD");
        EXPECT_TRUE(driver.answerAlert(1));
        // No wait here: this alert is gone by the time the next request is served, as no modal
        // loop has to unwind first.
        EXPECT_TRUE(driver.tree()["alerts"].empty());
        EXPECT_FALSE(driver.answerAlert(0));
      });
  EXPECT_EQ(events, (std::vector<std::string>{"returned", "completion 1001 closed"}));
  EXPECT_TRUE(shown.expired());
}

// Puts two sheets on one window, answers the front one, and then has the close button refused once
// and granted once.
TEST(HeadlessAlert, SheetBelongsToItsWindowAndTheCloseButtonAsksTheWindowFirst) {
  // Written on the main thread, read by the driving thread.
  std::mutex eventsLock;
  std::vector<std::string> events;
  const auto record = [&](std::string event) {
    std::lock_guard<std::mutex> lock(eventsLock);
    events.push_back(std::move(event));
  };
  const auto eventCount = [&] {
    std::lock_guard<std::mutex> lock(eventsLock);
    return events.size();
  };
  std::shared_ptr<kpui::Window> window;
  // Set by the client and read on the main thread whenever the window asks whether it may close.
  std::atomic<bool> mayClose{false};
  runDriven(
      [&] {
        window = kpui::Window::create("Sheeted");
        window->setContent([] { return kpui::label("text", "x"); });
        window->setShouldClose([&] {
          record("asked");
          return mayClose.load();
        });
        window->onClosed([&] { record("closed"); });
        window->show();
        for (const char* text : {"first", "second"}) {
          auto alert = std::make_shared<kpui::Alert>();
          alert->messageText = text;
          // The text is captured by value because the loop has moved on by the time the sheet is
          // answered. beginSheetModal does not block, so both sheets are up together.
          alert->beginSheetModal(window, [&, text](int response) {
            record(std::string(text) + " " + std::to_string(response));
          });
        }
      },
      [&](kpui::uitest::Driver& driver) {
        ASSERT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["alerts"].size() == 2; }));
        EXPECT_EQ(lastAlert(driver)["sheetOf"], "Sheeted");
        EXPECT_TRUE(driver.answerAlert(0));  // the front sheet answers
        EXPECT_TRUE(driver.click("window.close.Sheeted"));
        // Two events are "second 1000" and the first "asked". Waiting for them proves the question
        // was put before the window is checked to be still there.
        ASSERT_TRUE(kiv::test::waitUntil([&] { return eventCount() == 2; }));
        const auto sheeted = [&] {
          const nlohmann::json tree = driver.tree();
          for (const auto& shown : tree["windows"]) {
            if (shown["identifier"] == "Sheeted") {
              return true;
            }
          }
          return false;
        };
        EXPECT_TRUE(sheeted());  // refused
        // Changed before the click, so the second question is certain to get the new answer.
        mayClose = true;
        EXPECT_TRUE(driver.click("window.close.Sheeted"));
        // The window goes, and its unanswered sheet with it.
        EXPECT_TRUE(kiv::test::waitUntil([&] { return !sheeted(); }));
        EXPECT_TRUE(driver.tree()["alerts"].empty());
      });
  // Button 0 answers with 1000 although no button was added. "first" is missing because a sheet
  // that goes with its window does not run its completion. No lock is needed, as the client has
  // been joined.
  EXPECT_EQ(events, (std::vector<std::string>{"second 1000", "asked", "asked", "closed"}));
}

// Nests one modal alert in another and aborts from a third thread; the inner loop must end and the
// outer one stay answerable.
TEST(HeadlessAlert, AbortFromAnotherThreadEndsOnlyTheRunningModalLoop) {
  auto& app = kpui::Application::shared();
  std::vector<int> responses;
  std::atomic<bool> mainQueueServed{false};
  runDriven(
      [&] {
        app.abortModal();  // nothing runs: no later loop is affected
        kpui::Alert outer;
        outer.messageText = "outer";
        // Served by the outer alert's modal loop, which puts the inner loop on top of it on the
        // same stack.
        app.performOnMain([&] {
          kpui::Alert inner;
          inner.messageText = "inner";
          responses.push_back(inner.runModal());
        });
        responses.push_back(outer.runModal());
      },
      [&](kpui::uitest::Driver& driver) {
        ASSERT_TRUE(kiv::test::waitUntil([&] { return lastAlert(driver)["messageText"] == "inner"; }));
        // The modal loop keeps serving the main queue.
        app.performOnMain([&] { mainQueueServed = true; });
        EXPECT_TRUE(kiv::test::waitUntil([&] { return mainQueueServed.load(); }));
        // Joined at once, so the abort has been requested before the client starts waiting for the
        // outer alert to be in front again.
        std::thread([&] { app.abortModal(); }).join();
        ASSERT_TRUE(kiv::test::waitUntil([&] { return lastAlert(driver)["messageText"] == "outer"; }));
        EXPECT_TRUE(driver.answerAlert(0));
        EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["alerts"].empty(); }));
      });
  // The inner response comes first, since the outer runModal cannot return before the block it is
  // serving has finished.
  EXPECT_EQ(responses, (std::vector<int>{kpui::Alert::kModalResponseAbort, kpui::Alert::kFirstButtonReturn}));
}
