/*
 * Drives an FTUXManager through its public calls and checks what it asks of the application. The
 * fixture swaps the environment for one that records requests, and the tests steer which item
 * qualifies through the engine features and the "...Displayed" keys in the user defaults. Steps
 * that may leave work on the main loop are followed by spin() before their effect is checked. Some
 * tests let showFTUX() choose the item, others hand one straight to showFTUXDialog() or
 * displayIPCManagedFTUX() to bypass the order of precedence. The FTUXWindowOwners tests put a
 * second application beside the registered one to see which of them a window follows.
 */
#include "ui/FTUX/ftuxmanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/window.h"
#include "testing/support/testsupport.h"
#include "ui/FTUX/engineftux.h"
#include "ui/FTUX/freshinstallftux.h"
#include "ui/FTUX/hideunhideftux.h"
#include "ui/FTUX/whatsnewitems.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/Model/appcontexttestsupport.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

// Runs the main loop for about 20 ms. The timer stops the loop from inside, so work queued before
// or during that time gets its turn and the test then goes on.
void spin() {
  auto& loop = kpui::Application::shared().mainLoop();
  loop.addTimer(std::chrono::milliseconds(20), false, [&loop] { loop.stop(); });
  loop.run();
}

// The first match wins, and a window that is listed but not visible does not count. Null when
// there is none, so callers assert on the result before they use it.
std::shared_ptr<kpui::Window> shownWindow(const std::string& identifier) {
  for (const auto& window : kpui::Application::shared().windows()) {
    if (window->identifier() == identifier && window->isVisible()) {
      return window;
    }
  }
  return nullptr;
}

// A coordinator whose reach into the application is recorded.
struct FTUXFixture : ::testing::Test {
  // Declared first, so it is built before the other members and destroyed after them, the manager
  // included.
  kiv::test::ScopedHome home;
  int reports = 0;
  int cleanups = 0;
  // The delays passed to runLater, in seconds. The tasks themselves are dropped, so `cleanups`
  // counts only clean-ups started directly.
  std::vector<double> delayedCleanups;
  std::vector<PopoverNotificationType> queued;
  std::vector<std::pair<bool, bool>> updateNotices;
  int legacyPosts = 0;
  kp::NotificationCenter::Token legacyObserver = 0;
  std::shared_ptr<FTUXManager> manager;

  void SetUp() override {
    // The first-run wizard is behind this user.
    kp::UserDefaults::standard()->set("ftuxDisplayed", kp::Value(true));
    manager = std::make_shared<FTUXManager>(recordingEnvironment());
    legacyObserver = kp::NotificationCenter::defaultCenter().addObserver(
        FTUXManager::willShowLegacyFTUXNotification, [this](const kp::Notification&) { ++legacyPosts; });
  }
  // The lambdas capture the fixture, so they must not be called once it is gone.
  // openKivFolderInFinder stays empty, and calling it would throw std::bad_function_call; context
  // stays empty too, so windows are made without an application unless a test sets one.
  FTUXManager::Environment recordingEnvironment() {
    FTUXManager::Environment e;
    e.reportNoUIControlledPopover = [this] {
      ++reports;
      return true;
    };
    e.displayUpdateSuccess = [] { return false; };
    e.displayUpdateSuccessAndFTUX = [this](bool updated, bool legacy) {
      updateNotices.push_back({updated, legacy});
    };
    e.queuePopover = [this](PopoverNotificationType type) {
      queued.push_back(type);
      return true;
    };
    e.startSyncCleanup = [this] { ++cleanups; };
    e.runLater = [this](double seconds, std::function<void()>) { delayedCleanups.push_back(seconds); };
    return e;
  }
  void TearDown() override {
    // The observer's lambda captures this fixture and the default center outlives it, so the
    // observer has to go first.
    kp::NotificationCenter::defaultCenter().removeObserver(legacyObserver);
    // The windows belong to the shared application: one left open would be seen by the next test's
    // shownWindow() or its check that no window exists. The spin afterwards lets work queued by
    // the closing run while the manager is still there.
    for (const auto& window : kpui::Application::shared().windows()) {
      window->close();
    }
    spin();
  }

  // The __set_ calls store the value and also mark the field as sent; a plain assignment does only
  // the first, a difference RulesTestTheFlagsTheyNeed depends on. The thumbnails pop-over has no
  // flag here and is shown all the same.
  static uiipc::EngineFeatures everything() {
    uiipc::EngineFeatures f;
    f.__set_coAuthEnabled(true);
    f.__set_sendToSignEnabled(true);
    f.__set_hideUnhideEnabled(true);
    f.__set_spotlightSearchIntegrationEnabled(true);
    return f;
  }
  static bool displayed(const std::string& key) {
    auto defaults = kp::UserDefaults::standard();
    return defaults && defaults->boolValue(key);
  }
  // Stands in for the pop-over manager's report of a closed pop-over. The tests use three reasons:
  // 0 for one that will be shown again later, 1 for a discarded one and 2 for a close by the user.
  static void closePopover(PopoverNotificationType type, std::int64_t reason) {
    kp::NotificationCenter::defaultCenter().post(
        kPopoverNotificationClosed,
        {{kPopoverTypeValueKey, static_cast<std::int64_t>(type)}, {kCloseReasonValueKey, reason}});
    spin();
  }
  void show() {
    manager->showFTUX();
    spin();
  }
};

using FTUXPrecedence = FTUXFixture;

TEST_F(FTUXPrecedence, EachShowTakesTheNextItemOnceTheEarlierOneEnded) {
  // Before any features nothing happens at all.
  show();
  // Not even the report that nothing was shown goes out, so missing features are told apart from
  // features under which no item qualifies.
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(updateNotices.empty());

  manager->updateFeatureFlips(everything());
  // Co-authoring is deferred: the banner's state only.
  show();
  EXPECT_TRUE(manager->shouldShowLegacyFtux);
  ASSERT_TRUE(manager->legacyFtuxToDisplay());
  EXPECT_EQ(manager->legacyFtuxToDisplay()->ftuxNameForMetrics(), "What's New CoAuth");
  EXPECT_EQ(legacyPosts, 1);
  EXPECT_EQ(updateNotices, (std::vector<std::pair<bool, bool>>{{false, true}}));
  // Both are counts that only go up, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(reports + cleanups, 0);
  EXPECT_TRUE(kpui::Application::shared().windows().empty());
  // The banner is dismissed.
  const auto deferred = manager->legacyFtuxToDisplay();
  // Stands for the banner's dismissal: the first call clears the state that the status item and
  // search window read, the second writes the key that keeps the item from qualifying again.
  manager->updateFTUXStatusAndNotify(deferred, false);
  manager->setFTUXUserDefaultsForDialog(deferred);
  EXPECT_TRUE(displayed("coauthFtuxDisplayed"));
  EXPECT_FALSE(manager->shouldShowLegacyFtux);

  // Each pop-over ends when the user closes it.
  struct PopoverStep {
    PopoverNotificationType type;
    const char* key;
  };
  for (const auto& step : {PopoverStep{PopoverNotificationType::sendToSignFTUX, "sendToSignFtuxDisplayed"},
                           PopoverStep{PopoverNotificationType::thumbnailsFTUX, "thumbnailsFtuxDisplayed"}}) {
    SCOPED_TRACE(step.key);
    queued.clear();
    show();
    ASSERT_EQ(queued, std::vector<PopoverNotificationType>{step.type});
    // Queuing alone must not write the key; only the close below does. Otherwise a pop-over the
    // user never dealt with would count as shown.
    EXPECT_FALSE(displayed(step.key));
    closePopover(step.type, 2);
    EXPECT_TRUE(displayed(step.key));
  }
  // One entry of 5 seconds for each of the two pop-overs ended by the user. The recorded tasks
  // never run, which is why `cleanups` is still 0 until nothing qualifies.
  EXPECT_EQ(delayedCleanups, (std::vector<double>{5.0, 5.0}));

  // The hide and unhide dialog; "Not Now" closes it and the reminder is written.
  queued.clear();
  show();
  EXPECT_TRUE(queued.empty());
  auto window = shownWindow("FPEFTUXHideUnhideWindow");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title(), "Kiv");
  EXPECT_TRUE(window->titlebarAppearsTransparent());
  EXPECT_EQ(window->styleMask() & kpui::Window::kResizable, 0u);
  // Taken before the click, so that the moment the reminder is written lies between this and the
  // `latest` reading below.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(kpui::Application::shared().click("key.escape"));
  spin();
  spin();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(displayed("hideUnhideFtuxDisplayed"));
  auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  ASSERT_TRUE(suite);
  const auto reminder = suite->string("NextHideUnhideReminderTime");
  ASSERT_TRUE(reminder);
  // Timestamps have whole seconds, so the clock may tick between the two readings. With a click at
  // 10:00:00.99 and a write at 10:00:01.01 the reminder matches `latest` and not `earliest`;
  // either is accepted.
  const std::string earliest = FPEHideUnhideFTUX::reminderTimestamp(before);
  const std::string latest = FPEHideUnhideFTUX::reminderTimestamp(std::chrono::system_clock::now());
  EXPECT_TRUE(*reminder == earliest || *reminder == latest) << *reminder;

  // Spotlight, closed through its title bar.
  show();
  window = shownWindow("FTUXSpotlightSearchWindow");
  ASSERT_TRUE(window);
  // No button is pressed here, so the key must be written by the watcher of the window's closing
  // and not by a button's action.
  window->close();
  spin();
  EXPECT_TRUE(displayed("spotlightSearchFtuxDisplayed"));

  // Nothing is left: one report per show, and the clean-up at once.
  EXPECT_EQ(reports, 0);
  show();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(cleanups, 1);
  show();
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(kpui::Application::shared().windows().empty());
}

TEST_F(FTUXPrecedence, RulesTestTheFlagsTheyNeed) {
  struct Case {
    const char* name;
    uiipc::EngineFeatures features;
    // In these cases it is empty when nothing qualifies, or "legacy" for the deferred item.
    const char* shown;  // window identifier, or the pop-over / nothing
  };
  uiipc::EngineFeatures hideNotSet;
  hideNotSet.hideUnhideEnabled = true;  // a value, but not marked as sent
  uiipc::EngineFeatures spotlightNotSet;
  spotlightNotSet.spotlightSearchIntegrationEnabled = true;
  uiipc::EngineFeatures coauthNotSet;
  coauthNotSet.coAuthEnabled = true;  // co-authoring does not look at the flag
  uiipc::EngineFeatures signOff;
  signOff.__set_sendToSignEnabled(false);
  // The thumbnails pop-over would qualify without a flag and hide the result of the rules under
  // test, so it is marked as shown.
  kp::UserDefaults::standard()->set("thumbnailsFtuxDisplayed", kp::Value(true));
  // The cases share one manager, and the loop resets only `reports` and `queued`. The one case
  // that turns shouldShowLegacyFtux on therefore comes last.
  for (const auto& c :
       {Case{"hide/unhide not set", hideNotSet, ""}, Case{"spotlight not set", spotlightNotSet, ""},
        Case{"send to sign off", signOff, ""}, Case{"co-authoring not set", coauthNotSet, "legacy"}}) {
    SCOPED_TRACE(c.name);
    reports = 0;
    queued.clear();
    manager->updateFeatureFlips(c.features);
    show();
    EXPECT_TRUE(queued.empty());
    // Exactly one report when nothing qualifies, and none when the deferred item takes the turn,
    // although no window or pop-over appears then either.
    EXPECT_EQ(reports, std::string(c.shown).empty() ? 1 : 0);
    EXPECT_EQ(manager->shouldShowLegacyFtux.load(), std::string(c.shown) == "legacy");
  }
}

using FTUXPopoverWatcher = FTUXFixture;

TEST_F(FTUXPopoverWatcher, OnlyTheUsersCloseEndsThePopover) {
  // With co-authoring out of the way the send-to-sign pop-over is the first to qualify.
  kp::UserDefaults::standard()->set("coauthFtuxDisplayed", kp::Value(true));
  manager->updateFeatureFlips(everything());
  show();
  ASSERT_EQ(queued.size(), 1u);
  closePopover(PopoverNotificationType::thumbnailsFTUX, 2);  // another pop-over's
  closePopover(PopoverNotificationType::sendToSignFTUX, 0);  // shown again later
  EXPECT_FALSE(displayed("sendToSignFtuxDisplayed"));
  closePopover(PopoverNotificationType::sendToSignFTUX, 1);  // discarded: qualifies again
  EXPECT_FALSE(displayed("sendToSignFtuxDisplayed"));
  closePopover(PopoverNotificationType::sendToSignFTUX, 2);  // the watcher has ended
  EXPECT_FALSE(displayed("sendToSignFtuxDisplayed"));
  // A close that does not end the item must not schedule the clean-up either.
  EXPECT_TRUE(delayedCleanups.empty());

  // The key was never written, so the same item qualifies again and a new watcher is set up with
  // it.
  show();
  ASSERT_EQ(queued.size(), 2u);
  // The payload has a type but no kCloseReasonValueKey entry.
  kp::NotificationCenter::defaultCenter().post(kPopoverNotificationClosed,
                                               {{kPopoverTypeValueKey, std::int64_t{0}}});
  spin();  // no reason: the watcher ends without the item
  closePopover(PopoverNotificationType::sendToSignFTUX, 2);
  EXPECT_FALSE(displayed("sendToSignFtuxDisplayed"));

  // A third round shows that the watchers ended above do not stop a new one from working.
  show();
  closePopover(PopoverNotificationType::sendToSignFTUX, 2);
  EXPECT_TRUE(displayed("sendToSignFtuxDisplayed"));
}

TEST_F(FTUXPopoverWatcher, APopoverQueuedWhileADialogIsWatchedIsNotEnded) {
  auto defaults = kp::UserDefaults::standard();
  // Marking these three as shown makes the hide and unhide dialog the next in order, and its
  // window is then the one being watched.
  for (const char* key : {"coauthFtuxDisplayed", "sendToSignFtuxDisplayed", "thumbnailsFtuxDisplayed"}) {
    defaults->set(key, kp::Value(true));
  }
  manager->updateFeatureFlips(everything());
  show();
  ASSERT_TRUE(shownWindow("FPEFTUXHideUnhideWindow"));
  // Handed over directly, since showFTUX() would not pick an item already marked as shown.
  manager->showFTUXDialog(std::make_shared<FPEThumbnailsPopoverFTUX>(true));
  closePopover(PopoverNotificationType::thumbnailsFTUX, 2);
  EXPECT_TRUE(defaults->boolValue("thumbnailsFtuxDisplayed"));  // set above, untouched
  EXPECT_FALSE(displayed("hideUnhideFtuxDisplayed"));
  // A pop-over ended by the user schedules a clean-up after 5 seconds, as the precedence test
  // shows, so the empty list is what tells that this close was not taken as an end.
  EXPECT_TRUE(delayedCleanups.empty());
}

TEST_F(FTUXPopoverWatcher, CloseWithoutAWindowOnlyLogs) {
  // Neither call has anything to work on: no window was opened, and the item is null. Both must
  // return without a crash and without creating a window controller.
  manager->closeWindowAction();
  manager->setFTUXUserDefaultsForDialog(nullptr);
  EXPECT_FALSE(manager->windowController());
}

using FTUXHideUnhideReminder = FTUXFixture;

TEST_F(FTUXHideUnhideReminder, TimeIsFiveDaysLaterInUtcAndBackfilledOnlyWhenMissing) {
  // 2026-03-01 10:00:00 UTC.
  const auto march = std::chrono::system_clock::from_time_t(1772359200);
  // Five days are 432000 seconds, which moves 1 March to 6 March at the same time of day.
  EXPECT_EQ(FPEHideUnhideFTUX::reminderTimestamp(march), "2026-03-06T10:00:00Z");
  const auto newYear = std::chrono::system_clock::from_time_t(1798761599);  // 2026-12-31 23:59:59
  // The sum carries over both month and year: 31 December plus five days is 5 January 2027.
  EXPECT_EQ(FPEHideUnhideFTUX::reminderTimestamp(newYear), "2027-01-05T23:59:59Z");

  auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  ASSERT_TRUE(suite);
  // Never saw the dialog: nothing.
  manager->updateFeatureFlips({});
  EXPECT_FALSE(suite->string("NextHideUnhideReminderTime"));
  // Saw it, with a time stored (even a past one): kept.
  kp::UserDefaults::standard()->set("hideUnhideFtuxDisplayed", kp::Value(true));
  suite->set("NextHideUnhideReminderTime", kp::Value("2001-01-01T00:00:00Z"));
  manager->updateFeatureFlips({});
  EXPECT_EQ(suite->string("NextHideUnhideReminderTime"), "2001-01-01T00:00:00Z");
  // Saw it, nothing stored: one is written.
  suite->remove("NextHideUnhideReminderTime");
  manager->updateFeatureFlips({});
  const auto written = suite->string("NextHideUnhideReminderTime");
  ASSERT_TRUE(written);
  // The exact time depends on the clock, so only the shape is checked: "2026-03-06T10:00:00Z" has
  // 20 characters and ends in Z.
  EXPECT_EQ(written->size(), 20u);
  EXPECT_EQ(written->back(), 'Z');
}

TEST_F(FTUXHideUnhideReminder, ButtonsRecordHowTheDialogWasLeft) {
  struct Case {
    const char* how;
    const char* response;
  };
  // The return key must do the same as the preferences button, so two cases expect the same
  // response; closing by the title bar has to stay distinct from the dialog's own button.
  for (const auto& c :
       {Case{"key.escape", "Close via dialog button"},
        Case{"FPEFTUXHideUnhidePreferencesButton", "Set up in Preferences"},
        Case{"key.return", "Set up in Preferences"}, Case{"title-bar", "Close via title-bar"}}) {
    SCOPED_TRACE(c.how);
    uiipc::EngineFeatures f;
    f.__set_hideUnhideEnabled(true);
    auto item = std::make_shared<FPEHideUnhideFTUX>(f);
    ASSERT_TRUE(item->hasSlidesToDisplay());
    manager->showFTUXDialog(item);
    auto window = shownWindow("FPEFTUXHideUnhideWindow");
    ASSERT_TRUE(window);
    if (std::string(c.how) == "title-bar") {
      window->close();
    } else {
      ASSERT_TRUE(kpui::Application::shared().click(c.how));
    }
    spin();
    spin();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(item->userResponse, c.response);
    // Leaving the dialog writes this key. Without the removal the next case's new item would count
    // as already shown and hasSlidesToDisplay() would fail.
    kp::UserDefaults::standard()->remove("hideUnhideFtuxDisplayed");
  }
}

// Beside the process's registered application, drawn light and with no managers, the
// coordinator's own: drawn dark, with its own help site, counting the hide and unhide settings it
// is asked to open.
struct FTUXWindowOwners : FTUXFixture {
  std::shared_ptr<test::FakeAppContext> registered = std::make_shared<test::FakeAppContext>();
  std::shared_ptr<test::FakeAppContext> app = std::make_shared<test::FakeAppContext>();
  int settingsAsked = 0;

  void SetUp() override {
    // The base class goes first: it prepares the defaults and the observer. The manager it makes
    // is replaced below by one whose environment also names `app`.
    FTUXFixture::SetUp();
    registered->item = kpui::StatusItem::create("RegisteredStatusItem");
    app->item = kpui::StatusItem::create("OwnStatusItem");
    app->item->setDarkAppearance(true);
    app->helpSiteBaseURL = "https://help.example.com";
    HideUnhideManager::Environment settings;
    // Being asked whether the feature is enabled is the trace that the settings were opened; the
    // answer false is given each time.
    settings.isEnabled = [this] {
      ++settingsAsked;
      return false;
    };
    app->hideUnhide = std::make_shared<HideUnhideManager>(settings);
    auto e = recordingEnvironment();
    // The environment holds the application weakly, so the fixture's `app` member is what keeps it
    // alive.
    e.context = app;
    manager = std::make_shared<FTUXManager>(e);
  }
  // Calls the click action of a node directly, with no window needed. If the id is missing the
  // assertion fails the test but returns only from this helper, and the caller goes on.
  static void press(const kpui::Node& view, const std::string& id) {
    const kpui::Node* node = view.find(id);
    ASSERT_TRUE(node) << id;
    node->actions.at("click")();
  }
};

TEST_F(FTUXWindowOwners, DialogsFollowAndOpenTheApplicationOfTheirCoordinator) {
  manager->displayIPCManagedFTUX(std::make_shared<ShareFTUX>());
  auto window = shownWindow("FTUXShareWindow");
  ASSERT_TRUE(window);
  // A named copy, because find() returns a pointer into the tree and `video` would dangle if the
  // tree were a temporary.
  const kpui::Node content = window->content();
  const kpui::Node* video = content.find("FTUXShareAnimation");
  ASSERT_TRUE(video);
  // The dark variant can only come from the coordinator's own application, whose status item was
  // set to dark.
  EXPECT_EQ(fs::path(video->props.at("path")).filename(), "ftux_share+dark.mp4");
  ASSERT_TRUE(kpui::Application::shared().click("FTUXShareOkButton"));
  spin();
  EXPECT_FALSE(window->isVisible());

  auto item = std::make_shared<FPEHideUnhideFTUX>();
  // Set by hand because the item is built without features; an item without its flag makes no
  // window.
  item->willShowHideUnhide = true;
  manager->showFTUXDialog(item);
  window = shownWindow("FPEFTUXHideUnhideWindow");
  ASSERT_TRUE(window);
  ASSERT_TRUE(kpui::Application::shared().click("FPEFTUXHideUnhidePreferencesButton"));
  spin();
  // Only `app` has a hide and unhide manager that counts, so 1 shows that the button reached the
  // coordinator's application and not the registered one.
  EXPECT_EQ(settingsAsked, 1);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(item->userResponse, "Set up in Preferences");
}

TEST_F(FTUXWindowOwners, TheWizardIsDrawnForAndOpensTheSettingsOfItsOwner) {
  int closed = 0;
  // The owner is passed in directly, so the coordinator takes no part here: the wizard gets its
  // appearance, its help site and its closing from this pair.
  auto wizard = FTUXFreshInstallView::create(false, true, false, {app, [&closed] { ++closed; }});
  // body() is asked for again after each press, since a press changes the page and an earlier tree
  // still describes the old one.
  press(wizard->body(), "FTUXFreshInstallNextButtonOnPageOne");
  press(wizard->body(), "FTUXFreshInstallNextButtonOnPageTwo");
  const kpui::Node three = wizard->body();
  EXPECT_EQ(three.find("FTUXFreshInstallBackButtonOnPageThree")->props.at("textColor"), "white");
  EXPECT_EQ(
      three.find("FTUXFreshInstallConnectAIAppsLink")->props.at("url"),
      "https://help.example.com/kiv-drive/getting-started-with-kiv-drive/connecting-ai-apps-to-kiv-drive");
  press(three, "FTUXFreshInstallNextButtonOnPageThree");
  press(wizard->body(), "FTUXFreshInstallHideUnhideButton");
  EXPECT_EQ(settingsAsked, 1);
  EXPECT_EQ(closed, 0);  // the wizard stays open
  press(wizard->body(), "FTUXFreshInstallFinishButton");
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace kiv::ui
