/*
 * Drives the send-logs dialogs through the shared application object and compares what they show
 * and what they answer with tables of expected rows. Opening a dialog holds up the call that
 * opened it, so each test first queues the user's part on the main thread and then opens the
 * dialog, all inside `runApplication`. The queued part reads the dialog as JSON, sets boxes and
 * presses a button, which lets the opening call return its answer. The last test needs no dialog:
 * it checks the group lookup against the account that runs the tests.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "testing/support/testsupport.h"
#include "ui/Feedback/feedbackalert.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Model/appcontexttestsupport.h"
#include "ui/Model/problemitemreasons.h"

namespace kpui = kiv::platform::ui;
using kiv::ui::FeedbackAlert;
using kiv::ui::FeedbackAlertInfo;
using kiv::ui::FeedbackManager;
using kiv::ui::FeedbackMode;
using nlohmann::json;

namespace {

// The last alert in the tree is taken as the one on show. `back` needs a non-empty array, so
// without an alert the result is a null JSON value.
json shownAlert() {
  const auto alerts = kpui::Application::shared().tree()["alerts"];
  return alerts.empty() ? json() : alerts.back();
}

// Shortens each title to its first 16 characters and appends the state, which keeps the tables
// readable. "Send Logs to Kiv" is exactly 16 long, so a ticked box whose title starts that way
// becomes "Send Logs to Kiv [x]". A shorter title would be kept whole.
std::vector<std::string> titlesOf(const json& checkboxes) {
  std::vector<std::string> titles;
  for (const auto& box : checkboxes) {
    titles.push_back(box["title"].get<std::string>().substr(0, 16) +
                     (box["checked"] == true ? " [x]" : " [ ]"));
  }
  return titles;
}

// What the user does in the dialog: the check boxes set, then the button pressed (-1: the dialog
// closed otherwise).
struct UserAction {
  // Applied in order, so the same box may occur twice, for example unticked and then ticked again.
  std::vector<std::pair<std::string, bool>> checks;
  // A position counted from 0 in the dialog's list of buttons: with "Send" and "Cancel", 0 sends
  // and 1 cancels.
  int button = 0;
};

// Has to be called before the dialog is opened, because the opening call does not return until the
// dialog is answered. `user` is copied into the task, but `seen` is captured by reference and must
// live until the task has run.
void playUser(const UserAction& user, json& seen) {
  auto& app = kpui::Application::shared();
  app.performOnMain([&app, user, &seen] {
    // Taken before any box is touched, so `seen` holds the dialog's initial state. That is why the
    // row for reason 13 expects "[ ]" although its user ticks that box.
    seen = shownAlert();
    for (const auto& [id, on] : user.checks) {
      // A failed EXPECT does not leave the task, so the dialog is still answered below and the
      // blocked call can return.
      EXPECT_TRUE(app.check(id, on)) << id;
    }
    if (user.button < 0) {
      app.abortModal();
    } else {
      app.answerAlert(user.button);
    }
  });
}

// As JSON the record can be compared and printed as a whole. No record stays `nullopt`, which
// differs from a record whose fields are all false.
std::optional<json> recordOf(const std::optional<kiv::uiipc::Feedback>& feedback) {
  if (!feedback) {
    return std::nullopt;
  }
  return json{{"sendLogs", feedback->sendLogs},
              {"sendSysdiagnose", feedback->sendSysdiagnose},
              {"checkboxChecked", feedback->checkboxChecked},
              {"reset", feedback->reset},
              {"logout", feedback->logout}};
}

// `logout` is fixed at false, so each row that expects a record also requires that the dialog did
// not ask for a logout.
json record(bool sendLogs, bool sendSysdiagnose, bool checkboxChecked, bool reset) {
  return {{"sendLogs", sendLogs},
          {"sendSysdiagnose", sendSysdiagnose},
          {"checkboxChecked", checkboxChecked},
          {"reset", reset},
          {"logout", false}};
}

}  // namespace

// The sync application's reason, the dialog it brings up, what the user does there and the record
// that answers the request: one row each.
TEST(SendLogsDialogs, EachReasonShowsItsModesDialogAndAnswersTheChoice) {
  const std::string crashTitle = "Kiv Drive has encountered an issue";
  const std::string resetTitle = "Kiv Drive needs reset";
  // In the row for reason 21 both boxes start ticked and the user unticks the second, the
  // send-logs box. The answer then has `sendLogs` false, while `checkboxChecked` stays true from
  // the first box and `reset` is true from the button. For reason 36 the only box is the send-logs
  // one, so it sets `sendLogs` and `checkboxChecked` stays false.
  const struct {
    std::int32_t reason;
    std::optional<FeedbackMode> mode;  // none: not understood, the crash dialog instead
    std::string title;
    // Only the beginning is compared, so a row does not have to repeat the whole message.
    std::string messageStart;
    json buttons;
    std::vector<std::string> checkboxes;  // first 16 characters of each and whether it is ticked
    UserAction user;
    // No value means that the request must return no record, as after Cancel, after a lone OK or
    // when the dialog is closed without a button.
    std::optional<json> answer;
  } cases[] = {
      {0,
       FeedbackMode::crash,
       crashTitle,
       "Something went wrong and Kiv Drive needs to quit.",
       {"Send", "Cancel"},
       {},
       {{}, 0},
       record(true, false, false, false)},
      {9,
       std::nullopt,
       crashTitle,
       "Something went wrong and Kiv Drive needs to quit.",
       {"Send", "Cancel"},
       {},
       {{}, 0},
       record(true, false, false, false)},
      {40, std::nullopt, crashTitle, "Something went wrong", {"Send", "Cancel"}, {}, {{}, 1}, std::nullopt},
      {2,
       FeedbackMode::crashWithOpenHandlesInKivDrive,
       crashTitle,
       "There are open files that are preventing Kiv Drive",
       {"Send", "Cancel"},
       {},
       {{}, 1},
       std::nullopt},
      {5,
       FeedbackMode::crashWithEngineTarnelOutOfSync,
       crashTitle,
       "Kiv Drive has encountered a problem that requires you to manually reset Kiv Drive.",
       {"Send", "Cancel"},
       {},
       {{}, 0},
       record(true, false, false, false)},
      {8,
       FeedbackMode::exitWithBlockedProtocolError,
       crashTitle,
       "Kiv Drive is exiting due to an error detected with your proxy.",
       {"OK"},
       {},
       {{}, 0},
       std::nullopt},
      {13,
       FeedbackMode::crashReportDetected,
       crashTitle,
       "An internal Kiv Drive process has quit unexpectedly.",
       {"Send", "Cancel"},
       {"Automatically se [ ]"},
       {{{"AlertCheckbox1", true}}, 0},
       record(true, false, true, false)},
      {15,
       FeedbackMode::fpeDomainDetectedOnNewInstall,
       resetTitle,
       "Kiv Drive has encountered an issue that requires a reset.",
       {"Reset"},
       {"Preserve files t [x]", "Send Logs to Kiv [x]"},
       {{}, 0},
       record(true, false, true, true)},
      {21,
       FeedbackMode::fpeReuploaderDetected,
       resetTitle,
       "Kiv Drive has encountered an issue that requires a reset.",
       {"Reset"},
       {"Preserve files t [x]", "Send Logs to Kiv [x]"},
       {{{"AlertCheckbox2", false}}, 0},
       record(false, false, true, true)},
      {24,
       FeedbackMode::fpeFailedAddDomainFolderAlreadyExists,
       crashTitle,
       "Kiv Drive has encountered an error at initialization",
       {"Send", "Cancel"},
       {},
       {{}, 0},
       record(true, false, false, false)},
      {36,
       FeedbackMode::failedToGetStateStorePathForExternalDrive,
       crashTitle,
       "Kiv Drive encountered an issue while initializing on an external drive",
       {"Reset"},
       {"Send Logs to Kiv [x]"},
       {{}, 0},
       record(true, false, false, true)},
      {37,
       FeedbackMode::externalDriveNotMounted,
       crashTitle,
       "Kiv Drive couldn't launch because the external drive containing the Kiv folder isn't connected.",
       {"OK"},
       {},
       {{}, 0},
       std::nullopt},
      // Shown like the external-drive reset, but answered as a plain send-logs record.
      {38,
       FeedbackMode::cannotAccessStateStoreForExternalDrive,
       crashTitle,
       "Kiv Drive encountered an issue while initializing on an external drive",
       {"Reset"},
       {"Send Logs to Kiv [x]"},
       {{{"AlertCheckbox1", false}}, 0},
       record(true, false, false, false)},
      {44,
       FeedbackMode::incompleteLogoutDetected,
       resetTitle,
       "Kiv Drive has encountered an issue that requires a reset.",
       {"Reset"},
       {"Preserve files t [x]", "Send Logs to Kiv [x]"},
       {{}, -1},
       std::nullopt},
  };
  // One manager serves all rows, so anything left over from one request would show up in the next
  // row's result.
  FeedbackManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE("reason " + std::to_string(c.reason));
    // The mapping is checked apart from the dialog: reasons 9 and 40 must give no mode here, and
    // yet bring up the crash dialog below.
    EXPECT_EQ(FeedbackManager::feedbackModeForReason(c.reason), c.mode);
    json seen;
    std::optional<kiv::uiipc::Feedback> answer;
    kiv::ui::test::runApplication([&] {
      playUser(c.user, seen);
      answer = manager.requestFeedbackWithReason(c.reason);
    });
    EXPECT_EQ(seen["title"], c.title);
    // `rfind` with position 0 can match only at the very start, so a result of 0 means that the
    // text begins with the expected words.
    EXPECT_EQ(seen["linkText"]["text"].get<std::string>().rfind(c.messageStart, 0), 0u) << seen["linkText"];
    EXPECT_EQ(seen["buttons"], c.buttons);
    EXPECT_EQ(titlesOf(seen["checkboxes"]), c.checkboxes);
    EXPECT_EQ(recordOf(answer), c.answer);
  }
}

// The link leads to the help site of the application the manager was made for, whichever runs;
// without one, to the product's own.
TEST(SendLogsDialogs, TheMenusDialogNamesItselfAndLinksTheSupportSite) {
  // This context is never handed to a manager. Its address differs from both expected ones, so a
  // link taken from it would fail the comparison.
  const auto running = std::make_shared<kiv::ui::test::FakeAppContext>();
  running->helpSiteBaseURL = "https://running.example";
  const auto own = std::make_shared<kiv::ui::test::FakeAppContext>();
  own->helpSiteBaseURL = "https://help.example";
  const struct {
    std::shared_ptr<kiv::ui::AppInfo> info;
    std::string url;
  } cases[] = {{own, "https://help.example"}, {nullptr, "https://support.kiv.com"}};
  for (const auto& c : cases) {
    json seen;
    std::optional<kiv::uiipc::Feedback> returned;
    // A manager is made for each row, because the help address comes from the info it is
    // constructed with; the null row expects the default address.
    FeedbackManager manager(c.info);
    kiv::ui::test::runApplication([&] {
      playUser({{}, 0}, seen);
      returned = manager.showFeedbackWindow(FeedbackMode::userRequested);
    });
    EXPECT_EQ(seen["title"], "Send Logs");
    EXPECT_EQ(seen["linkText"]["links"], json::array({{{"text", "here"}, {"url", c.url}}}));
    EXPECT_FALSE(returned);  // sent to the sync application instead
  }
}

// The system-logs box of the reset dialog: offered to an administrator when the sync application
// allows it, ticked, and following the send-logs box.
TEST(SendLogsDialogs, TheSystemLogsBoxFollowsTheSendLogsBox) {
  const struct {
    bool allowed;
    bool administrator;
    std::vector<std::pair<std::string, bool>> checks;
    // Three boxes when the system-logs box is offered, two when it is not.
    std::size_t boxes;
    // The last two values show the link between the boxes: unticking the second box turns both
    // off, and ticking it again brings both back. In the rows without a third box only the last
    // value is false.
    FeedbackAlertInfo info;
  } cases[] = {
      {true, true, {}, 3, {true, true, true, true}},
      {true, true, {{"AlertCheckbox2", false}}, 3, {true, true, false, false}},
      {true, true, {{"AlertCheckbox2", false}, {"AlertCheckbox2", true}}, 3, {true, true, true, true}},
      {true, false, {}, 2, {true, true, true, false}},
      {false, true, {}, 2, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    json seen;
    // A second snapshot, taken after the boxes are set but before the button is pressed, since the
    // enabled state can be read only while the dialog is open.
    json afterChecks;
    FeedbackAlertInfo info;
    int asked = 0;
    kiv::ui::test::runApplication([&] {
      auto& app = kpui::Application::shared();
      app.performOnMain([&] {
        seen = shownAlert();
        for (const auto& [id, on] : c.checks) {
          EXPECT_TRUE(app.check(id, on)) << id;
        }
        afterChecks = shownAlert();
        app.answerAlert(0);
      });
      // Calls the alert directly and not through a manager, so that the row can set both the
      // permission and the answer to the administrator question.
      info = FeedbackAlert::runWithMode(FeedbackMode::fpeReuploaderDetected, c.allowed,
                                        [&] {
                                          ++asked;
                                          return c.administrator;
                                        },
                                        kiv::ui::kDefaultHelpSiteBaseURL, {}, {});
    });
    EXPECT_EQ(seen["checkboxes"].size(), c.boxes);
    EXPECT_EQ(info, c.info);
    // The administrator question must be asked exactly once when the box is allowed, and not at
    // all when it is not.
    EXPECT_EQ(asked, c.allowed ? 1 : 0);
    // Index 2 below exists only when the third box was offered.
    if (c.boxes == 3) {
      // Unticked send logs leaves the system logs unticked and disabled.
      EXPECT_EQ(afterChecks["checkboxes"][2]["enabled"], info.sendLogs) << afterChecks["checkboxes"];
    }
  }
}

// The administrator test asks the group database, never a shell, whatever the name holds.
TEST(SendLogsDialogs, GroupMembershipComesFromTheGroupDatabase) {
  // The account running the test and its primary group are looked up, so the expected membership
  // does not depend on names set up on one machine. The ASSERTs stop the test before a null entry
  // is dereferenced.
  const ::passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const ::group* primary = ::getgrgid(me->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(kiv::ui::userIsInGroup(me->pw_name, me->pw_gid, primary->gr_name));
  EXPECT_FALSE(kiv::ui::userIsInGroup(me->pw_name, me->pw_gid, "no-such-group-kiv"));
  // An empty user name is no member, even though the group id passed with it is that of the group
  // asked for.
  EXPECT_FALSE(kiv::ui::userIsInGroup("", me->pw_gid, primary->gr_name));

  kiv::test::TempDir dir;
  const std::filesystem::path marker = dir / "ran";
  // If a shell ever ran this text, the part after the semicolon would create the marker file and
  // the `#` would turn the rest of the command into a comment. The group name below does the same
  // after closing a single quote. The missing marker thus shows that neither text was run as a
  // command.
  const std::string hostile = "nobody; touch " + marker.string() + " #";
  EXPECT_FALSE(kiv::ui::userIsInGroup(hostile, 65534, "admin' || touch " + marker.string() + " #"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}
