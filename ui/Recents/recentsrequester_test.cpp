/*
 * Drives a RecentsRequester through whole exchanges without real time or a real link, and checks
 * the selection and tags of RecentsData on its own. The fixture stands in for the environment:
 * requests are recorded instead of sent, posted tasks wait in a manual main queue, timers wait in
 * a list, and the clock moves when a test moves it. A test calls appear, which may record a
 * request, then answer, which feeds a batch to the last one recorded, and advance, which fires the
 * waits that have come due. Each of the three drains the main queue before it returns, so
 * expectations see the settled state.
 */
#include "ui/Recents/recentsrequester.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/kivlogger/logrecorder.h"
#include "testing/support/manualmain.h"

namespace kiv::ui {
namespace {

namespace kp = kiv::platform;

// The three identifier fields are the ones recentsListTag joins, so the item made from "x" has the
// tag "x|0|1".
uiipc::RecentItemInfo recentItem(const std::string& id, bool shareable = false) {
  uiipc::RecentItemInfo recent;
  ItemInfo item;
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(0);
  identifier.__set_fileSystem(1);
  item.__set_id(identifier);
  item.__set_name(id + ".txt");
  item.__set_path({"Docs"});
  recent.__set_item(item);
  recent.__set_shareable(shareable);
  return recent;
}

// A start number keeps the identifiers of successive batches apart: batch(5, 5) gives r5 to r9,
// which follow the r0 to r4 of batch(5).
std::vector<uiipc::RecentItemInfo> batch(int count, int from = 0) {
  std::vector<uiipc::RecentItemInfo> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(recentItem("r" + std::to_string(from + i)));
  }
  return items;
}

using RecentsLog = kp::kivlogger::LogRecorder;

// The requester with a manual main queue, timers and clock; requests are "sent" with ids from 7.
struct RecentsFixture {
  double now = 1000;
  bool linked = true;
  bool sendFails = false;
  std::int32_t nextId = 7;
  std::vector<std::shared_ptr<RecentsRequest>> sent;
  kiv::test::ManualMain mainTasks;
  std::vector<std::pair<double, RecentsRequester::Task>> timers;  // due time, task
  int shown = 0;
  int failed = 0;
  // Declared last and so released first, while the members that its callbacks use still exist.
  std::shared_ptr<RecentsRequester> requester;

  // The callbacks capture this, so a fixture has to stay where it was built and must not be copied
  // or moved.
  RecentsFixture() {
    RecentsRequester::Environment environment;
    environment.hasLink = [this] { return linked; };
    environment.send = [this](std::shared_ptr<AsyncRequest> request,
                              double wait) -> std::optional<std::int32_t> {
      EXPECT_EQ(wait, 10);
      auto recents = std::dynamic_pointer_cast<RecentsRequest>(request);
      // Recorded before the failure check, so an attempt that could not be sent still counts here.
      sent.push_back(recents);
      if (sendFails) {
        return std::nullopt;
      }
      recents->requestId = nextId;  // as the call stores the id it answered
      return nextId++;
    };
    environment.main = mainTasks.poster();
    environment.afterOnMain = [this](double seconds, RecentsRequester::Task task) {
      timers.emplace_back(now + seconds, std::move(task));
    };
    environment.now = [this] { return now; };
    requester = std::make_shared<RecentsRequester>(environment);
    requester->setView({[this] { ++shown; }, [this] { ++failed; }});
  }
  void drainMain() { mainTasks.drain(); }
  // The clock jumps first and the tasks run afterwards, so a task that reads the clock sees the
  // final time, not its own due time. A timer due exactly now fires.
  void advance(double seconds) {
    now += seconds;
    // Due tasks are moved out before the first one runs, because a task may set a new timer and so
    // change the list being walked.
    std::vector<std::pair<double, RecentsRequester::Task>> due;
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->first <= now) {
        due.push_back(std::move(*it));
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [when, task] : due) {
      task();
    }
    drainMain();
  }
  void appear() {
    requester->requestRecents();
    drainMain();
  }
  // The answer to the last request, as the request manager hands it over; the delegate's answer.
  bool answer(const std::vector<uiipc::RecentItemInfo>& items, std::int32_t code = 0) {
    // The delegate's answer is taken before the queued main tasks run. It can differ from the
    // state after the drain: a short batch returns true although the request is then over.
    const bool keep = requester->recentsRequest(*sent.back(), items, code);
    drainMain();
    return keep;
  }
  std::size_t listSize() const {
    // Gives 0 both for no list and for an empty one; a test that needs the difference asks
    // recents() itself.
    const auto& recents = requester->recentsData()->recents();
    return recents ? recents->size() : 0;
  }
};

TEST(RecentsRequester, BatchesAreMergedUntilAShortOneOrTheFourth) {
  struct Case {
    std::vector<int> batches;
    std::vector<bool> kept;        // the delegate's answer to each batch
    std::vector<bool> inProgress;  // after each batch
    std::size_t finalSize;
  };
  const Case cases[] = {
      {{5, 5, 5, 5}, {true, true, true, false}, {true, true, true, false}, 20},
      // The short batch ends the request for the view; the manager still keeps it pending.
      {{5, 3}, {true, true}, {true, false}, 8},
      {{4}, {true}, {false}, 4},
      // More than the batches may bring is cut at the limit.
      {{5, 5, 5, 8}, {true, true, true, false}, {true, true, true, false}, 20},
  };
  for (const auto& c : cases) {
    RecentsFixture f;
    f.appear();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_TRUE(f.requester->recentsRequestInProgress());
    EXPECT_FALSE(f.requester->recentsData()->recents());
    // Runs on by the size of each batch, so {5, 3} delivers r0 to r4 and then r5 to r7. The front
    // item must still be r0 at the end, which shows that later batches go behind earlier ones.
    int from = 0;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(f.answer(batch(c.batches[i], from)), c.kept[i]) << i;
      from += c.batches[i];
      EXPECT_EQ(f.requester->recentsRequestInProgress(), c.inProgress[i]) << i;
    }
    EXPECT_EQ(f.listSize(), c.finalSize);
    EXPECT_EQ(f.shown, static_cast<int>(c.batches.size()));
    EXPECT_EQ(f.requester->recentsData()->recents()->front().item.id.id, "r0");
    // The entry goes only when its count reached 4.
    EXPECT_EQ(f.requester->recentsRequestInvocationCount().count(7), c.batches.size() < 4 ? 1u : 0u);
  }
}

TEST(RecentsRequester, FailuresCollapseTheAreaAndClearTheSelection) {
  struct Case {
    int firstBatch;  // items received before the failing answer (0: none)
    std::vector<uiipc::RecentItemInfo> answer;
    std::int32_t code;
    const char* log;
    int level;
  };
  // A failing code outweighs the items that come with it: two items with code 1 leave no list. An
  // empty answer with code 0 fails too, even after a good first batch.
  const Case cases[] = {
      {0, {}, 0, "Unable to retrieve recents. Unknown error occurred.", kp::kivlogger::kKivLogError},
      {0, {}, 2, "Unable to retrieve recents. Request timed out.", kp::kivlogger::kKivLogWarning},
      {0, batch(2), 1, "Unable to retrieve recents. Internet connection is offline.",
       kp::kivlogger::kKivLogWarning},
      {0, {}, 9, "Unable to retrieve recents. Unknown error occurred.", kp::kivlogger::kKivLogError},
      {5, {}, 0, "Unable to retrieve recents. Unknown error occurred.", kp::kivlogger::kKivLogError},
  };
  for (const auto& c : cases) {
    RecentsFixture f;
    RecentsLog log;
    f.appear();
    if (c.firstBatch) {
      f.answer(batch(c.firstBatch));
    }
    // The identifier is held apart from the items, so it can be set, and its clearing checked,
    // even in the rows that have no list yet.
    f.requester->recentsData()->setSelectedId(recentItem("r0").item.id);
    EXPECT_FALSE(f.answer(c.answer, c.code));
    EXPECT_EQ(log.count(c.log, c.level), 1) << c.log;
    EXPECT_FALSE(f.requester->recentsRequestInProgress());
    EXPECT_TRUE(f.requester->recentsShouldBeHiddenUntilNextAttempt());
    EXPECT_FALSE(f.requester->recentsData()->selectedId());
    EXPECT_EQ(f.failed, 1);
    // The items received before stay; without any the loading rows stay.
    EXPECT_EQ(f.listSize(), static_cast<std::size_t>(c.firstBatch));
    EXPECT_EQ(f.requester->recentsData()->recents().has_value(), c.firstBatch > 0);
  }
}

TEST(RecentsRequester, AMinuteOfCacheAndOneRequestAtATime) {
  RecentsFixture f;
  RecentsLog log;
  f.appear();
  // The clock has not moved since the request went out, so the cache check answers before the one
  // for a running request; the log line tells them apart.
  f.appear();  // still running
  EXPECT_EQ(log.count("Using cached recents."), 1);
  f.answer(batch(3));
  f.advance(60);  // exactly a minute after the last change: still cached
  f.appear();
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(log.count("Using cached recents."), 2);
  f.advance(1);
  f.appear();
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_FALSE(f.requester->recentsData()->recents());  // loading rows while it runs
  // At 1122 the list is 61 seconds old, so now it is the running request that stops another. No
  // wait has ended it, since no batch of it has come to start one.
  f.advance(61);
  f.appear();
  EXPECT_EQ(log.count("Recents request already in progress."), 1);
  EXPECT_EQ(f.sent.size(), 2u);

  // A next answer clears the hidden mark of a failure.
  f.answer({}, 2);
  EXPECT_TRUE(f.requester->recentsShouldBeHiddenUntilNextAttempt());
  f.advance(61);
  f.appear();
  f.answer(batch(1));
  EXPECT_FALSE(f.requester->recentsShouldBeHiddenUntilNextAttempt());
}

TEST(RecentsRequester, NoLinkOrUnsentRequestLeavesItFreeToAskAgain) {
  RecentsFixture f;
  RecentsLog log;
  f.linked = false;
  f.appear();
  EXPECT_EQ(log.count("No SyncIPC."), 1);
  EXPECT_TRUE(f.sent.empty());
  // An attempt without a link leaves no update time, so the next appearance asks at once with the
  // clock unmoved.
  EXPECT_FALSE(f.requester->recentsData()->updateTime);

  f.linked = true;
  f.sendFails = true;
  f.appear();
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_FALSE(f.requester->recentsRequestInProgress());
  f.sendFails = false;
  // Passes the minute of cache, so the next appearance depends on the unsent request no longer
  // counting as running.
  f.advance(61);
  f.appear();
  EXPECT_EQ(f.sent.size(), 2u);
}

TEST(RecentsRequester, AFurtherBatchThatNeverComesEndsTheRequest) {
  RecentsFixture f;
  f.appear();
  EXPECT_TRUE(f.answer(batch(5)));
  // The batch at 1000 set a wait due at 1010. The next batch comes at 1009 and sets another, due
  // at 1019.
  f.advance(9);
  EXPECT_TRUE(f.answer(batch(5, 5)));  // in time: the wait starts again
  // At 1018 the first wait has fired but must end nothing, because a batch came after it was set.
  f.advance(9);
  EXPECT_TRUE(f.requester->recentsRequestInProgress());
  f.advance(1);
  EXPECT_FALSE(f.requester->recentsRequestInProgress());
  // Its late batch is dropped; the list keeps the ten.
  EXPECT_FALSE(f.answer(batch(5, 10)));
  EXPECT_EQ(f.listSize(), 10u);
  // The clock reaches 1079, 70 seconds after the last merge at 1009, so a second request goes out.
  // Its first batch starts a new list, hence 5 items and not 15.
  f.advance(60);
  f.appear();
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_TRUE(f.answer(batch(5, 20)));
  EXPECT_EQ(f.listSize(), 5u);
}

TEST(RecentsData, SelectionTagsAndUtils) {
  double now = 5;
  RecentsData data([&] { return now; });
  std::vector<std::optional<std::string>> published;
  // Registering calls the observer at once with the current selection, here none, which is why the
  // published values start with an empty one before "b".
  data.onSelectedId([&](const std::optional<ItemIdentifier>& id) {
    published.push_back(id ? std::optional<std::string>(id->id) : std::nullopt);
  });
  data.setSelectedId(recentItem("b").item.id);
  EXPECT_EQ(data.selection(), nullptr);  // no list
  // Two entries share the identifier b and differ in shareable, to show which one selection()
  // picks. Setting the list publishes no selection.
  data.setRecents(std::vector{recentItem("a"), recentItem("b"), recentItem("b", true)});
  EXPECT_EQ(data.updateTime, 5);
  ASSERT_NE(data.selection(), nullptr);
  EXPECT_FALSE(data.selection()->shareable);  // the first with the identifier
  now = 9;
  data.appendRecents({recentItem("c")});
  EXPECT_EQ(data.updateTime, 9);
  EXPECT_EQ(published, (std::vector<std::optional<std::string>>{std::nullopt, "b"}));

  ItemIdentifier bare;
  EXPECT_EQ(recentsListTag(bare), "nil|0|0");
  EXPECT_EQ(recentsListTag(recentItem("x").item.id), "x|0|1");

  std::map<std::int32_t, std::int32_t> counts;
  EXPECT_EQ(RecentsUtils::incrementInvocationCount(3, counts), 1);
  EXPECT_EQ(RecentsUtils::incrementInvocationCount(3, counts), 2);
  // Removes the entry whatever its count, here 2; the limit is not checked in this call.
  RecentsUtils::handleMaxInvocationReached(3, counts);
  EXPECT_TRUE(counts.empty());
}

}  // namespace
}  // namespace kiv::ui
