/*
 * Drives the pop-over manager and its real controllers from outside: a test queues, discards,
 * refreshes or clicks, then checks which pop-over is on screen and which closings were announced.
 * Showing and closing finish later on the main queue, so these steps are followed by a spin of the
 * main loop before anything is checked. Two tests build the upload-error view directly, to check
 * its titles, rows and shortened names. That view keeps static state (whether one was presented
 * before, and the start time) that outlives a test, so tests that depend on it set it before the
 * view is built.
 */
#include "ui/Notifications/popovernotification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/core/popover.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/window.h"
#include "ui/Notifications/thumbnailspopover.h"
#include "ui/Notifications/uploaderrornotification.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {
namespace {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;
using namespace std::chrono_literals;
using Type = PopoverNotificationType;
using Reason = PopoverNotificationCloseReason;

// Runs the main run loop for a while.
void spinPopovers(std::chrono::milliseconds duration = 20ms) {
  auto& loop = kpui::Application::shared().mainLoop();
  // Has to be added before run(), which blocks until this timer stops the loop.
  loop.addTimer(duration, false, [&loop] { loop.stop(); });
  loop.run();
}

// A manager anchored at a status item, with every closing announcement recorded.
struct PopoverFixture : ::testing::Test {
  // The fixture owns the status item because the manager keeps only a weak pointer to its anchor.
  std::shared_ptr<kpui::StatusItem> item = kpui::StatusItem::create("popoverTestItem");
  std::shared_ptr<PopoverNotificationManager> manager = PopoverNotificationManager::create();
  std::vector<std::pair<std::int64_t, std::int64_t>> closings;
  kp::NotificationCenter::Token token = 0;
  std::vector<std::string> failing;

  void SetUp() override {
    manager->setAnchor(item);
    // Reads `failing` when the query runs, so a test can change the list after a pop-over is up.
    // The optional always holds a list, so the query never counts as failed here.
    manager->setFailingPathsQuery([this] { return std::optional(failing); });
    token = kp::NotificationCenter::defaultCenter().addObserver(
        kPopoverNotificationClosed, [this](const kp::Notification& n) {
          auto type = n.userInfo.find(kPopoverTypeValueKey);
          auto reason = n.userInfo.find(kCloseReasonValueKey);
          // The get calls test whether the value is an integer, not whether it is nonzero: type 0
          // and reason 0 are valid and are recorded. An announcement without a type is skipped.
          if (type != n.userInfo.end() && reason != n.userInfo.end() && type->second.get<std::int64_t>() &&
              reason->second.get<std::int64_t>()) {
            closings.emplace_back(*type->second.get<std::int64_t>(), *reason->second.get<std::int64_t>());
          }
        });
  }
  void TearDown() override {
    // The observer captures the fixture, and the default center outlives it, so it must be removed
    // here.
    kp::NotificationCenter::defaultCenter().removeObserver(token);
    item->remove();
  }
  std::shared_ptr<kpui::Popover> shown() const {
    auto head = manager->head();
    // Null both for an empty queue and for a head that is still waiting to show, so tests assert
    // on it before dereferencing.
    return head && head->popover()->isShown() ? head->popover() : nullptr;
  }
  static std::pair<std::int64_t, std::int64_t> closing(Type type, Reason reason) {
    return {static_cast<std::int64_t>(type), static_cast<std::int64_t>(reason)};
  }
};

TEST_F(PopoverFixture, QueueShowsOneAtATimeAndAnnouncesEachClosingOnce) {
  manager->queueShow(Type::sendToSignFTUX, {});
  manager->queueShow(Type::thumbnailsFTUX, {});
  spinPopovers();
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->accessibilityIdentifier(), "FPEWhatsNewSendToSignPopover");
  // The pop-over on screen stays at the head of the queue until it is dismissed or discarded; the
  // second type waits behind it.
  EXPECT_EQ(manager->queuedTypes(), (std::vector<Type>{Type::sendToSignFTUX, Type::thumbnailsFTUX}));

  // Dismissed by its button: the next one shows.
  EXPECT_TRUE(kpui::Application::shared().click("SendToSignPopoverGotItButton"));
  spinPopovers();
  EXPECT_EQ(closings, (std::vector{closing(Type::sendToSignFTUX, Reason::user_action)}));
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->accessibilityIdentifier(), "FPEThumbnailsPopover");

  // Queued again while on screen: the old one is discarded and the new one shows in its place.
  auto old = manager->head();
  // The queue holds one entry per type, so appending removes the old controller first, and that
  // removal is what discards it.
  manager->queueShow(Type::thumbnailsFTUX, {});
  spinPopovers();
  EXPECT_EQ(closings.back(), closing(Type::thumbnailsFTUX, Reason::discarded));
  EXPECT_EQ(closings.size(), 2u);
  EXPECT_FALSE(old->popover()->isShown());
  ASSERT_TRUE(shown());
  // The type is the same, so only identity tells the two controllers apart. Holding `old` also
  // keeps its address from being reused by the new one.
  EXPECT_NE(manager->head(), old);

  // A space change closes it as a system event, and it comes back.
  kp::NotificationCenter::defaultCenter().post(kActiveSpaceDidChange);
  spinPopovers();
  // Unlike the two other reasons, a system event leaves the entry in the queue, which is why the
  // same pop-over can show again.
  EXPECT_EQ(closings.back(), closing(Type::thumbnailsFTUX, Reason::system_event));
  EXPECT_EQ(closings.size(), 3u);
  EXPECT_TRUE(shown());

  // Dismissed: it leaves the queue; a second dismissal of the hidden pop-over announces nothing.
  auto last = manager->head();
  // `last` keeps the controller alive after the queue has dropped it, so the second dismissal
  // below reaches a real, hidden pop-over.
  last->closeByButton();
  spinPopovers();
  last->closeByButton();
  spinPopovers();
  // Four in all: user action, discarded, system event, user action. A fifth would mean the second
  // dismissal was announced too.
  EXPECT_EQ(closings.size(), 4u);
  EXPECT_EQ(closings.back(), closing(Type::thumbnailsFTUX, Reason::user_action));
  EXPECT_TRUE(manager->queuedTypes().empty());
}

TEST_F(PopoverFixture, ThumbnailsPopoverClosesByItsButtonOnlyWhileItsControllerLives) {
  manager->queueShow(Type::thumbnailsFTUX, {});
  spinPopovers();
  ASSERT_TRUE(shown());
  // A copy of the content, so that `button`, which points into it, stays valid after the pop-over
  // has closed.
  const auto tree = shown()->content();
  const auto* button = tree.find("ThumbnailsPopoverGotItButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->props.at("keyEquivalent"), "\r");  // Return presses it
  EXPECT_EQ(button->props.at("title"), "Got it");
  ASSERT_NE(tree.find("ThumbnailsPopoverTitle"), nullptr);
  EXPECT_EQ(tree.find("ThumbnailsPopoverTitle")->props.at("text"), "New! Image Previews in Kiv");
  EXPECT_TRUE(kpui::Application::shared().click("ThumbnailsPopoverGotItButton"));
  spinPopovers();
  EXPECT_EQ(closings, (std::vector{closing(Type::thumbnailsFTUX, Reason::user_action)}));

  // Once closed, or without its pop-over notification controller, the button does nothing.
  auto action = button->actions.at("click");
  ThumbnailsPopoverController orphan;
  // No controller was ever given to this one, so the action must return without closing or
  // announcing anything.
  orphan.gotItButtonAction();
  // Replays the click handler taken from the closed pop-over; the count of one below shows that it
  // announces nothing more.
  action();
  spinPopovers();
  EXPECT_EQ(closings.size(), 1u);
}

TEST_F(PopoverFixture, WaitsForTheStatusItemToReachAScreen) {
  item->setOnScreen(false);
  manager->queueShow(Type::thumbnailsFTUX, {});
  spinPopovers(120ms);
  EXPECT_FALSE(shown());
  item->setOnScreen(true);
  // The waiting pop-over has to notice the screen by itself within this time, since nothing queues
  // it again.
  spinPopovers(90ms);
  EXPECT_TRUE(shown());
  // Withdrawn while it waits: it never shows.
  manager->discardShow(Type::thumbnailsFTUX);
  // Lets the first pop-over finish closing before the item leaves the screen and the second case
  // starts.
  spinPopovers();
  item->setOnScreen(false);
  manager->queueShow(Type::sendToSignFTUX, {});
  spinPopovers(60ms);
  manager->discardShow(Type::sendToSignFTUX);
  item->setOnScreen(true);
  spinPopovers(120ms);
  // The discarded controller is no longer the head, so shown() would be null even if its pop-over
  // had appeared. The application's own tree is checked instead.
  EXPECT_TRUE(kpui::Application::shared().tree()["popovers"].empty());
}

TEST_F(PopoverFixture, ClosingWithoutAUsableReasonChangesNothing) {
  manager->queueShow(Type::sendToSignFTUX, {});
  manager->queueShow(Type::thumbnailsFTUX, {});
  spinPopovers();
  // No reason, a string instead of an integer, and integers just outside the range 0 to 2. None of
  // them may remove the head or bring up the next pop-over.
  for (const kp::Dict& info : {kp::Dict{}, kp::Dict{{kCloseReasonValueKey, "2"}},
                               kp::Dict{{kCloseReasonValueKey, 3}}, kp::Dict{{kCloseReasonValueKey, -1}}}) {
    kp::NotificationCenter::defaultCenter().post(kPopoverNotificationClosed, info);
  }
  spinPopovers();
  EXPECT_EQ(manager->queuedTypes().size(), 2u);
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->accessibilityIdentifier(), "FPEWhatsNewSendToSignPopover");
}

// The upload-error pop-over's data: "count" and paths under "0", "1", ...
kp::Dict popoverUploadData(const std::vector<std::string>& paths, std::optional<std::string> count) {
  kp::Dict data;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    data[std::to_string(i)] = paths[i];
  }
  // Without a count the key is left out altogether, so the view has to fall back to the number of
  // paths.
  if (count) {
    data["count"] = *count;
  }
  return data;
}

// Walks depth first, a node before its children, so texts come back in tree order. A match without
// text still adds an empty string and so is counted.
std::vector<std::string> popoverTexts(const kpui::Node& node, const std::string& id) {
  std::vector<std::string> found;
  if (node.accessibilityId == id) {
    found.push_back(node.props.count("text") ? node.props.at("text") : "");
  }
  for (const auto& child : node.children) {
    auto more = popoverTexts(child, id);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

TEST(UploadErrorNotificationTest, SummaryRuleTitlesAndRows) {
  using Clock = UploadErrorNotification::Clock;
  struct Case {
    const char* what;
    bool presentedBefore;
    std::chrono::seconds sinceStart;
    std::int64_t count;
    std::size_t paths;
    const char* title;
    std::size_t rows;
  };
  // The summary title appears only when no view came before and the start is recent; otherwise the
  // title says "New". Rows follow the listed paths unless the count is above five: count 4 with 2
  // paths gives "4 New Upload Errors" and 2 rows, while count 6 gives none.
  const Case cases[] = {
      {"first within 120 s: summary, no rows", false, 30s, 3, 3, "3 Upload Errors", 0},
      {"first, one item: summary", false, 30s, 1, 1, "1 Upload Error", 0},
      {"later one: new, one row", true, 90s, 1, 1, "1 New Upload Error", 1},
      {"first after 120 s: new", false, 121s, 2, 2, "2 New Upload Errors", 2},
      {"five rows at most", true, 200s, 5, 5, "5 New Upload Errors", 5},
      {"six failures: title only", true, 200s, 6, 6, "6 New Upload Errors", 0},
      {"count above the listed paths", true, 200s, 4, 2, "4 New Upload Errors", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadErrorNotification::summaryNotificationPresented = c.presentedBefore;
    // Moves the start into the past instead of waiting for the time to go by.
    UploadErrorNotification::initTime = Clock::now() - c.sinceStart;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.paths; ++i) {
      paths.push_back("folder/file" + std::to_string(i) + ".txt");
    }
    UploadErrorNotification view(paths, c.count);
    // Building a view sets the flag even when it is not a summary, as in the 121 s case, so the
    // flag has to be set before the constructor runs.
    EXPECT_TRUE(UploadErrorNotification::summaryNotificationPresented);
    EXPECT_EQ(view.createTitle(), c.title);
    const auto body = view.body(false);
    EXPECT_EQ(popoverTexts(body, "UploadErrorNotificationLabel"), std::vector<std::string>{c.title});
    EXPECT_EQ(popoverTexts(body, "UploadErrorNotificationFileName").size(), c.rows);
    EXPECT_EQ(view.rowNames().size(), c.rows);
  }
  // Exactly 120 s after start is still the start-up summary.
  UploadErrorNotification::summaryNotificationPresented = false;
  UploadErrorNotification::initTime = Clock::now() - 119s;
  EXPECT_FALSE(UploadErrorNotification({"a"}, 1).isNewProblemNotification());
}

TEST(UploadErrorNotificationTest, LongNamesKeepTenCharactersEachSide) {
  // Names of up to 25 characters stay whole. Of 26 letters, the first ten (a to j) and last ten (q
  // to z) stay and "(...)" replaces the six between. In the accented case each end letter takes
  // two bytes, so counting bytes would keep one x too few. The byte 0xFF is never valid UTF-8 and
  // counts as one character.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy"},  // 25: whole
      {"a/abcdefghijklmnopqrstuvwxyz", "abcdefghij(...)qrstuvwxyz"},   // 26
      {"top.txt", "top.txt"},                                          // no folder
      {"d/\xC3\xA9" + std::string(24, 'x') + "\xC3\xA9",
       "\xC3\xA9xxxxxxxxx(...)xxxxxxxxx\xC3\xA9"},  // code points
      {"d/" + std::string(30, '\xFF'), std::string(10, '\xFF') + "(...)" + std::string(10, '\xFF')},
  };
  for (const auto& [path, shown] : cases) {
    EXPECT_EQ(UploadErrorNotification::shortenedFileName(path), shown) << path;
  }
}

TEST_F(PopoverFixture, UploadErrorButtonOpensProblemItemsAndClosesAsTheUser) {
  // Otherwise this view could be the start-up summary, which has no rows to check.
  UploadErrorNotification::summaryNotificationPresented = true;
  manager->queueShow(Type::problemItem, popoverUploadData({"docs/a.txt", "docs/b.txt"}, std::nullopt));
  spinPopovers();
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->accessibilityIdentifier(), "UploadErrorNotification");
  // Without "count", as many failures as listed paths.
  EXPECT_EQ(manager->head()->uploadErrorNotification()->allProblemItemsCount(), 2);
  EXPECT_EQ(popoverTexts(shown()->content(), "UploadErrorNotificationFileName"),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(kpui::Application::shared().click("UploadErrorNotificationButton"));
  spinPopovers();
  // The switch is off: the legacy window.
  ASSERT_TRUE(ProblemItemsLegacyController::shared());
  EXPECT_TRUE(ProblemItemsLegacyController::shared()->window()->isVisible());
  ProblemItemsLegacyController::shared()->window()->close();
  EXPECT_EQ(closings, (std::vector{closing(Type::problemItem, Reason::user_action)}));
  EXPECT_TRUE(manager->queuedTypes().empty());

  // A view without a controller still opens the window.
  UploadErrorNotification({"x"}, 1).buttonClicked();
  EXPECT_TRUE(ProblemItemsLegacyController::shared()->window()->isVisible());
  ProblemItemsLegacyController::shared()->window()->close();
  // Drops the shared controller so that later tests don't find this one.
  ProblemItemsLegacyController::shared().reset();
}

TEST_F(PopoverFixture, UploadErrorRefreshFollowsTheStillFailingFiles) {
  struct Case {
    const char* what;
    bool summary;
    std::vector<std::string> paths;
    std::optional<std::string> count;
    std::vector<std::string> failing;
    // Nothing: the pop-over is gone; else its rows after the refresh.
    std::optional<std::vector<std::string>> rows;
    std::optional<std::string> newCount;
  };
  // Only listed paths matter: with a, b, c listed and a, c, zz failing, zz is ignored, rows a and
  // c remain and the count drops from 3 to 2. An empty row list means the pop-over stays up
  // without rows, unlike nullopt, which means it closed.
  const Case cases[] = {
      {"all uploaded: closed", false, {"a", "b", "c"}, "3", {}, std::nullopt, std::nullopt},
      {"one of three uploaded",
       false,
       {"a", "b", "c"},
       "3",
       {"a", "c", "zz"},
       std::vector<std::string>{"a", "c"},
       "2"},
      {"none of the listed still failing", false, {"a"}, "1", {"other"}, std::nullopt, std::nullopt},
      {"count above 5: unchanged", false, {"a", "b"}, "7", {"a"}, std::vector<std::string>{}, "7"},
      {"nothing changed", false, {"a", "b"}, "2", {"a", "b"}, std::vector<std::string>{"a", "b"}, "2"},
      {"start-up summary never refreshed", true, {"a", "b"}, "2", {"a"}, std::vector<std::string>{}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Together with a start time of now, a cleared flag makes the next view the start-up summary.
    UploadErrorNotification::summaryNotificationPresented = !c.summary;
    UploadErrorNotification::initTime = UploadErrorNotification::Clock::now();
    closings.clear();
    manager->queueShow(Type::problemItem, popoverUploadData(c.paths, c.count));
    spinPopovers();
    ASSERT_TRUE(shown());
    // Set only once the pop-over is up, so it is the refresh that sees the change.
    failing = c.failing;
    manager->refreshState(Type::problemItem);
    spinPopovers();
    if (!c.rows) {
      EXPECT_FALSE(shown());
      EXPECT_TRUE(manager->queuedTypes().empty());
      // Closing because nothing fails any more is announced as discarded, not as the user's
      // action.
      EXPECT_EQ(closings, (std::vector{closing(Type::problemItem, Reason::discarded)}));
      continue;
    }
    ASSERT_TRUE(shown());
    EXPECT_EQ(popoverTexts(shown()->content(), "UploadErrorNotificationFileName"), *c.rows);
    EXPECT_EQ(*manager->head()->popoverData().at("count").get<std::string>(), *c.newCount);
    // Empties the queue, so the next case starts without a pop-over to replace.
    manager->discardShow(Type::problemItem);
    spinPopovers();
  }
}

}  // namespace
}  // namespace kiv::ui
