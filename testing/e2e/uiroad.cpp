/*
 * Takes the menu-bar application through a short session, from status item to quit, while the
 * engine, kivfpd and kiv-syncpeer run beside it. runUiRoad decides whether the drive is mounted;
 * Road::run then calls travel(), whose chained steps end at the first failure. Their order
 * matters: startDesktop puts the display and the session bus into the environment that later
 * processes inherit, and startEngineAndUi sets drive_, commands_ and driver_, on which the
 * remaining steps depend. Those steps act through driver_ and watch the widget trees that
 * awaitDrawn fetches, and afterPeers clears a mount left behind.
 */
#include "testing/e2e/uiroad.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fuse/mount.h"
#include "platform/ui/headless/driver.h"
#include "testing/e2e/desktopsession.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/road.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using nlohmann::json;

constexpr const char* kUiRoadReport = "Documents/report.txt";
constexpr const char* kUiRoadVideo = "Videos/holiday.mov";
// The video's size and the rate the stand-in serves it at: its download takes some seconds, long
// enough to be seen in the transfers window.
constexpr std::size_t kUiRoadVideoBytes = 24u << 20;
// 24 MiB at 2 MiB a second take about 12 seconds, well within the 120 that transfers() allows the
// reader.
constexpr std::int64_t kUiRoadDownloadRate = 2 << 20;

// The texts a widget and those inside it show, separated by " | ".
std::string uiRoadTexts(const json& widget) {
  // Goes depth first, the widget's own text before its children's. Empty texts add no separator: a
  // widget "A" with the children "" and "B" gives "A | B".
  std::string texts = widget.value("text", "");
  for (const auto& child : widget.value("children", json::array())) {
    const std::string inner = uiRoadTexts(child);
    if (!inner.empty()) {
      texts += (texts.empty() ? "" : " | ") + inner;
    }
  }
  return texts;
}

class UiRoad : public Road {
 public:
  // The screenshots go under the build folder, not the workspace, so they remain when a passing
  // run removes its workspace. The path is made canonical because another process, Kiv_UI, writes
  // to it.
  UiRoad(const MainJobOptions& options, std::ostream& out, bool mounted)
      : Road(options, out),
        mounted_(mounted),
        screenshots_(fs::weakly_canonical(options.buildDir) / "mainjob-screenshots") {}

  int run() {
    return Road::run(
        "main job, the menu-bar application beside the drive: Kiv_UI drawn with gtk against "
        "kiv-syncpeer, the engine and kivfpd with the extension module (the drive " +
            std::string(mounted_ ? "mounted" : "a plain folder driven by kivfinder") + ")",
        "ui road");
  }

 private:
  bool travel() override {
    seedCloud();
    // Done ahead of the steps, so that the extension module is registered for the engine's
    // application before kivfpd starts.
    fpctl::registerProvider(kEngineApplication, options_.buildDir / "kivfileprovider.appex");
    return step("a desktop session", [&] { return startDesktop(); }) &&
           step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine and Kiv_UI started", [&] { return startEngineAndUi(); }) &&
           step("the status item is drawn", [&] { return statusItem(); }) &&
           step("search finds a file of the drive", [&] { return search(); }) &&
           step("its transfers while " + std::string(kUiRoadVideo) + " downloads through the drive",
                [&] { return transfers(); }) &&
           step("a notification clicked", [&] { return notificationClicked(); }) &&
           step("quit", [&] { return quit(); });
  }

  // Also runs after a failed step, so each condition may be unmet: drive_ is empty and commands_
  // null when the road ended before startEngineAndUi set them.
  void afterPeers() override {
    if (mounted_ && !drive_.empty() && mountedAt(drive_) && commands_) {
      try {
        // -z detaches the mount even while something, such as an unfinished reader, still has a
        // file open on it. A failure is swallowed because this is cleaning up and must not replace
        // the road's outcome.
        commands_->run("fusermount3", {"-u", "-z", drive_.string()});
      } catch (const std::exception&) {
      }
    }
  }

  void seedCloud() {
    writeWhole(work_.cloud() / "readme.txt", "Welcome to Kiv Drive.\n");
    writeWhole(work_.cloud() / kUiRoadReport, "The quarter went well.\n");
    writeWhole(work_.cloud() / kUiRoadVideo, noise(kUiRoadVideoBytes, 7));
  }

  // $DISPLAY when it names one, else an X server of the road's own; always a session bus of the
  // road's own, with the tests' notification server on it, so that the road clicks what it shows.
  std::string startDesktop() {
    std::string display;
    // An empty $DISPLAY counts as none. xvfb_ stays null when a display was given, which the
    // returned text relies on.
    if (const char* given = std::getenv("DISPLAY"); given && *given) {
      display = given;
    } else {
      xvfb_ = std::make_unique<kiv::desktop::Xvfb>();
      display = xvfb_->display();
      if (display.empty()) {
        fail("no $DISPLAY and Xvfb could not start (./scripts/run.sh --ui installs it)");
      }
      ::setenv("DISPLAY", display.c_str(), 1);
    }
    // The bus comes before the notification server, which finds it through the address set in the
    // environment.
    bus_ = std::make_unique<kiv::desktop::SessionBusDaemon>();
    if (bus_->address().empty()) {
      fail("dbus-daemon could not start a session bus (./scripts/run.sh --ui installs it)");
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    desktop_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(KIV_SOURCE_DIR) + "/testing/gui/desktopserver.py"},
        work_.logs() / "desktopserver", true);
    // Without this wait a notification could be sent before anyone on the bus takes it.
    if (!desktop_->waitForFields({{"event", "ready"}}, kStepTimeout)) {
      fail("the notification server did not start" + tailOf(desktop_->errorPath()));
    }
    std::error_code ec;
    fs::create_directories(screenshots_, ec);
    return (xvfb_ ? "Xvfb on " : "on ") + display + ", a session bus of its own with a notification server";
  }

  std::string startEngineAndUi() {
    const fs::path kivUi = options_.buildDir / "ui" / "Kiv_UI";
    // kiv-syncpeer starts Kiv_UI, not the road, so a missing program would otherwise show up only
    // as a driver that does not answer.
    if (::access(kivUi.c_str(), X_OK) != 0) {
      fail(kivUi.string() + " is missing; build the gtk variant (./scripts/run.sh --ui)");
    }
    const fs::path driverFolder = work_.root() / "driver";
    fs::create_directories(driverFolder);
    // Sets the mode outright, whatever the umask left, so that only the owner can reach the socket
    // inside.
    fs::permissions(driverFolder, fs::perms::owner_all);
    driverSocket_ = (driverFolder / "ui").string();
    ::setenv("KIV_UI_BACKEND", "gtk", 1);
    ::setenv("KIV_UI_DRIVER", driverSocket_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // A first value, needed because kiv-syncpeer takes the drive's path before the domain exists.
    // The loop below replaces it with the folder kivfpd reports for the engine's domain.
    drive_ = work_.home() / "Library/CloudStorage" / kProduct;
    // Must be set before startEngineUntilServing, which starts kiv-syncpeer with these options;
    // the same holds for the environment variables above.
    syncPeerOptions_ = {"--ui",          kivUi.string(),    "--drive",
                        drive_.string(), "--download-rate", std::to_string(kUiRoadDownloadRate)};
    startEngineUntilServing(work_.logs() / "kiv-syncpeer");
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        drive_ = state.folder;
      }
    }
    commands_ = std::make_unique<DriveCommands>(options_.buildDir, drive_, work_.logs());
    try {
      // The constructor throws when it cannot reach the socket in time. The failure quotes
      // kiv-syncpeer's error output, since that process started Kiv_UI.
      driver_ = std::make_unique<platform::ui::uitest::Driver>(driverSocket_, kStepTimeout);
    } catch (const std::exception& e) {
      fail(std::string("Kiv_UI does not answer its driver: ") + e.what() + tailOf(syncProcess_->errorPath()));
    }
    // Sent one at a time, engineReady first, before any step looks at a widget.
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, std::string>>{{"engineReady", "{}"},
                                                          {"loginStatus", R"({"loginStatus": 0})"},
                                                          {"onlineStatus", R"({"onlineStatus": 0})"}}) {
      control("ui", work_.logs() / "kiv-syncpeer-ctl", {method, args});
    }
    return "Kiv_UI drawn with gtk, the drive at " + drive_.string();
  }

  // Waits until the widget is drawn (mapped); the widget trees last seen stay in widgets_.
  void awaitDrawn(const std::string& name, const std::function<bool(const json&)>& also = {}) {
    // Collects each different text the widget showed while polled, so that a failure tells what
    // was there instead of only the last state.
    std::set<std::string> shown;
    // Polls every 100 ms rather than at the default 10, as each round fetches all widget trees
    // from Kiv_UI.
    const bool seen = eventually(
        [&] {
          widgets_ = driver_->call("widgets").value("windows", json::array());
          const json widget = kiv::desktop::findWidget(widgets_, name);
          if (!widget.is_null()) {
            shown.insert(uiRoadTexts(widget));
          }
          // `also` is optional, and it is given all windows, not just the named widget, so its
          // text may be found anywhere in them.
          return !widget.is_null() && widget.value("mapped", false) && (!also || also(widgets_));
        },
        kStepTimeout, std::chrono::milliseconds(100));
    if (!seen) {
      // The last trees decide the wording: no such widget, one that is not mapped, or one that is
      // mapped while `also` still does not hold.
      const json widget = kiv::desktop::findWidget(widgets_, name);
      fail(name +
           (widget.is_null()                 ? " is not drawn"
            : !widget.value("mapped", false) ? " is not shown"
                                             : " does not show what it should") +
           (widget.is_null() ? "" : ": it showed " + joined(shown)));
    }
  }

  void press(const std::string& name) {
    const json reply = driver_->call("press", {{"name", name}});
    if (!reply.value("ok", false)) {
      fail("cannot press " + name + ": " + reply.dump());
    }
  }

  std::string screenshot(const std::string& name) {
    const fs::path path = screenshots_ / name;
    const json reply = driver_->call("screenshot", {{"path", path.string()}});
    // A refused screenshot fails the step, so a path in a step's line stands for a picture the
    // driver said it took.
    if (!reply.value("ok", false)) {
      fail("no screenshot " + path.string() + ": " + reply.dump());
    }
    return path.string();
  }

  std::string statusItem() {
    awaitDrawn("StatusItem");
    return "the menu bar shows it; " + screenshot("1-status-item.png");
  }

  // Each action waits for its widget: the field is awaited before typing, and the results before
  // the screenshot. The typed "report" cannot satisfy the last wait by itself, because that looks
  // for "report.txt".
  std::string search() {
    press("StatusItem");
    awaitDrawn("SearchTextField");
    if (!driver_->type("SearchTextField", "report")) {
      fail("cannot type into the search field");
    }
    awaitDrawn("SearchResultsListTable",
               [](const json& widgets) { return widgets.dump().find("report.txt") != std::string::npos; });
    return "\"report\" finds report.txt; " + screenshot("2-search.png");
  }

  std::string transfers() {
    // The file is read as a program reads it: through the mount, else through kivfinder.
    const std::vector<std::string> read = mounted_
                                              ? std::vector<std::string>{commands_->onDrive(kUiRoadVideo)}
                                              : std::vector<std::string>{"cat", kUiRoadVideo};
    // A process of its own, so that the road can press and watch widgets while the read is still
    // waiting for the download.
    reader_ = std::make_unique<ChildProcess>(mounted_ ? fs::path("/bin/cat") : commands_->kivfinder(), read,
                                             work_.logs() / "reader", false);
    press("transfersButton");
    // This text holds only until the download is complete, which is why the screenshot is taken
    // before the reader is waited for.
    awaitDrawn("TransfersWindow", [](const json& widgets) {
      return widgets.dump().find("Downloads (0 of 1 complete)") != std::string::npos;
    });
    const std::string shot = screenshot("3-transfers.png");
    const auto status = reader_->wait(std::chrono::seconds(120));
    // The status is an optional: an empty one, from a reader that did not end in time, also
    // differs from 0 and fails here.
    if (status != 0) {
      fail("reading " + std::string(kUiRoadVideo) + " ended with " +
           (status ? std::to_string(*status) : "no status in time") + tailOf(reader_->errorPath()));
    }
    // The reader's output is the file as read, so its size must be the full 25165824 bytes; the
    // contents are not compared.
    if (fs::file_size(reader_->outputPath()) != kUiRoadVideoBytes) {
      fail("read " + std::to_string(fs::file_size(reader_->outputPath())) + " bytes, the cloud's file has " +
           std::to_string(kUiRoadVideoBytes));
    }
    return "\"Downloads (0 of 1 complete)\" while " + std::to_string(kUiRoadVideoBytes >> 20) +
           " MiB came down; " + shot;
  }

  std::string notificationClicked() {
    control("notify", work_.logs() / "kiv-syncpeer-ctl",
            {"0", R"({"count": "1", "0": "Documents/report.txt"})"});
    // The server's report carries the notification's id, which both the click and the wait for its
    // removal need.
    const auto shown =
        desktop_->waitForFields({{"event", "notify"}, {"summary", "New problem item"}}, kStepTimeout);
    if (!shown) {
      fail("the notification server was shown nothing" + tailOf(desktop_->outputPath()));
    }
    // Left shown by the server (as a resident notification): the application removes it.
    desktop_->writeLine(json{{"invoke", (*shown)["id"]}, {"action", "default"}, {"keep", true}}.dump());
    awaitDrawn("ProblemItemsLegacyWindow");
    // Matching the id keeps the removal of some other notification from passing for this one.
    if (!desktop_->waitForFields({{"event", "close"}, {"id", (*shown)["id"]}}, kStepTimeout)) {
      fail("the clicked notification was not removed");
    }
    return "\"New problem item\" clicked: the problem items window opened, the notification was removed; " +
           screenshot("4-notification-clicked.png");
  }

  std::string quit() {
    // The engine goes first, since it disconnects its domain from kivfpd as it ends and needs
    // kivfpd still running for that.
    quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
    kivfpdProcess_->signal(SIGTERM);
    // Stricter than stopping the peers at the end of a run: a kivfpd that hangs or ends with
    // another status fails the road.
    if (kivfpdProcess_->wait(kStepTimeout) != 0) {
      fail("kivfpd did not end with status 0");
    }
    return "the engine, Kiv_UI and kivfpd ended; screenshots in " + screenshots_.string();
  }

  const bool mounted_;
  const fs::path screenshots_;
  // Members are destroyed in reverse order, so the notification server goes before its bus, and
  // the bus before the X server.
  std::unique_ptr<kiv::desktop::Xvfb> xvfb_;
  std::unique_ptr<kiv::desktop::SessionBusDaemon> bus_;
  std::unique_ptr<ChildProcess> desktop_;
  std::unique_ptr<ChildProcess> reader_;
  std::unique_ptr<platform::ui::uitest::Driver> driver_;
  std::unique_ptr<DriveCommands> commands_;
  std::string driverSocket_;
  fs::path drive_;
  json widgets_;
};

}  // namespace

// KIV_FP_MOUNT=0 rules the mount out without probing FUSE; with another value, or none, the drive
// is mounted only if FUSE can be used. The result is written back for the processes started later:
// a "1" on a machine without usable FUSE becomes "0", so they agree with mounted_.
int runUiRoad(const MainJobOptions& options, std::ostream& out) {
  std::string why;
  bool mounted = false;
  if (const char* wanted = std::getenv("KIV_FP_MOUNT"); !(wanted && std::string(wanted) == "0")) {
    mounted = platform::fileprovider::fuse::fuseUsable(why);
  }
  ::setenv("KIV_FP_MOUNT", mounted ? "1" : "0", 1);
  return runGuarded(out, [&] { return UiRoad(options, out, mounted).run(); });
}

}  // namespace kiv::e2e
