// The prompt queue against a fake alert, with its answers going over the real link to a stand-in
// sync application. The main thread is the test's: its tasks run when the test says.
#include "ui/Notifications/promptqueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/kivlogger/logrecorder.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/syncipc.h"

namespace kiv::ui {
namespace {

namespace kivlogger = kp::kivlogger;
using kiv::test::waitUntil;

// What one alert was made to show, and how its modal run ended.
struct Shown {
  std::string title;
  std::string message;
  std::optional<std::string> windowId;
  std::vector<std::pair<std::string, std::string>> buttons;  // title, accessibility id
  std::optional<std::string> suppression;
  int result = 0;
};

// Builds up one Shown record from the setters and hands it over when the modal run ends, so an
// alert that was made but never run leaves no record.
class FakeAlert : public AlertProtocol {
 public:
  // `onModal` plays the user: it sees the alert on screen and answers its modal run.
  // `serveMain` runs the main thread's tasks, as a modal loop does.
  FakeAlert(std::vector<Shown>& shown, std::function<int(FakeAlert&)>& onModal,
            std::function<void()> serveMain)
      : shownList_(shown), onModal_(onModal), serveMain_(std::move(serveMain)) {}

  void setWindowAccessibilityIdentifier(std::optional<std::string> id) override { shown_.windowId = id; }
  std::string messageText() const override { return shown_.title; }
  void setMessageText(std::string text) override { shown_.title = std::move(text); }
  std::string informativeText() const override { return shown_.message; }
  void setInformativeText(std::string text) override { shown_.message = std::move(text); }
  void addButton(std::string title, std::string id) override { shown_.buttons.emplace_back(title, id); }
  // The order matters: the test's code runs first and may cancel, then the main tasks run, which
  // is where the queue delivers the abort, and only then is the result settled. A cancel so
  // delivered wins over the answer, as when onModal returns 1000 after cancelPrompt(1).
  int runModal() override {
    const int answer = onModal_(*this);
    serveMain_();
    shown_.result = cancelled_ ? kModalResponseAbort : answer;
    shownList_.push_back(shown_);
    return shown_.result;
  }
  void cancel() override { cancelled_ = true; }
  // No checkbox, no state: setting suppressed on an alert without a suppression title has no
  // effect on the answer.
  std::optional<bool> isSuppressed() const override {
    return shown_.suppression ? std::optional<bool>(suppressed) : std::nullopt;
  }
  void setupSuppressionButton(std::string title, std::string id) override {
    EXPECT_EQ(id, "PromptSuppressionCheckbox");
    shown_.suppression = std::move(title);
  }

  const Shown& shown() const { return shown_; }
  bool suppressed = false;

 private:
  std::vector<Shown>& shownList_;
  // A reference, so that a test can change the player after the queue is made, and even between
  // alerts.
  std::function<int(FakeAlert&)>& onModal_;
  std::function<void()> serveMain_;
  Shown shown_;
  bool cancelled_ = false;
};

struct Metric {
  std::string name;
  std::map<std::string, std::string> params;
  std::string module;
  bool operator==(const Metric&) const = default;
};

struct PromptQueueTest : ::testing::Test {
  kiv::test::ScopedHome home;
  SyncPipePaths paths = syncPipePaths("Kiv", false);
  std::unique_ptr<test::FakeSyncApp> sync = std::make_unique<test::FakeSyncApp>(paths.client.string());
  std::shared_ptr<SyncIPC> link = SyncIPC::create("Kiv", false, {[](int) {}, [] {}});

  // Holds the displays and aborts the queue asks for, in order; nothing here runs until
  // drainMain().
  std::deque<std::function<void()>> mainTasks;
  std::vector<Shown> shown;
  // Unless a test says otherwise, the user presses the first button.
  std::function<int(FakeAlert&)> onModal = [](FakeAlert&) { return 1000; };
  std::vector<Metric> metrics;
  std::vector<std::pair<std::string, std::int32_t>> opened;
  kivlogger::LogRecorder log;

  // Takes the link as an argument so that a test can pass null. All four hooks are given, so none
  // of the application's own is used.
  std::shared_ptr<PromptQueue> makeQueue(std::shared_ptr<SyncIPC> ipc) {
    PromptQueueEnvironment env;
    env.makeAlert = [this] { return std::make_unique<FakeAlert>(shown, onModal, [this] { drainMain(); }); };
    env.performOnMain = [this](std::function<void()> task) { mainTasks.push_back(std::move(task)); };
    env.openUrl = [this](const std::string& url, std::int32_t type) { opened.emplace_back(url, type); };
    env.sendMetric = [this](const std::string& name, const std::map<std::string, std::string>& params,
                            const std::string& module) {
      metrics.push_back({name, params, module});
    };
    return PromptQueue::create(std::move(ipc), env);
  }

  // Runs the main thread's tasks until there are none.
  void drainMain() {
    while (!mainTasks.empty()) {
      // Taken off the list before it runs: a display calls drainMain() again from its modal run,
      // and a task left in place would then run a second time.
      auto task = std::move(mainTasks.front());
      mainTasks.pop_front();
      task();
    }
  }

  std::vector<std::pair<std::int32_t, uiipc::PromptResponse>> responses() {
    return sync->handler().promptResponses();
  }
  // Answers cross a real link and arrive later, so a test waits before it reads them. More than n
  // also passes; an exact count needs its own check.
  bool waitForResponses(std::size_t n) {
    return waitUntil([&] { return responses().size() >= n; });
  }
  bool wasLogged(const std::string& text) { return log.has(text); }

  // The title carries the id, which is how onModal tells which prompt is up. The buttons stay
  // unset, so the queue gives the single OK button.
  static PromptRequest request(std::int32_t id, std::string key, std::int32_t type = 1) {
    PromptRequest r;
    r.requestId = id;
    r.debounceId = std::move(key);
    r.promptType = type;
    r.title = "Title " + std::to_string(id);
    r.message = "Message " + std::to_string(id);
    return r;
  }
  // Uses the same setters as the queue's sendResponse(), so both sides of a comparison are built
  // alike.
  static uiipc::PromptResponse response(std::string name, bool checked) {
    uiipc::PromptResponse r;
    r.__set_clickedButtonName(std::move(name));
    r.__set_checkboxChecked(checked);
    return r;
  }
};

TEST_F(PromptQueueTest, ShowsOneAlertAtATimeInOrderAndAnswersWithTheButtonsResponse) {
  ASSERT_TRUE(link);
  auto queue = makeQueue(link);
  auto second = request(2, "1_b");
  second.buttons = {{"Move", "confirm", "PromptMoveButton", std::nullopt},
                    {"Undo", "cancel", "PromptUndoButton", std::nullopt}};
  second.accessibilityIdentifier = "PromptMoveWindow";
  second.suppressionCheckboxTitle = "Don't ask again";

  queue->addToPromptQueue(request(1, "1_a"));
  std::vector<std::vector<std::int32_t>> listsOnScreen;
  // Only the call for the first alert finds listsOnScreen empty, so the first branch plays prompt
  // 1 and the rest prompt 2.
  onModal = [&](FakeAlert& alert) {
    if (listsOnScreen.empty()) {
      queue->addToPromptQueue(second);  // arrives while the first is up: waits
      listsOnScreen.push_back(queue->requestIds());
      // The display flag is still set for prompt 1, so adding the second must leave no task
      // behind.
      EXPECT_TRUE(mainTasks.empty()) << "a second display was scheduled while an alert is up";
      return 1000;
    }
    listsOnScreen.push_back(queue->requestIds());
    // The checkbox is ticked, and 1001 picks the second button, Undo, whose response is "cancel".
    alert.suppressed = true;
    return 1001;
  };
  drainMain();

  ASSERT_EQ(shown.size(), 2u);
  // A prompt stays in the list while it is on screen: 1 is still there when 2 arrives, and is gone
  // by the time 2 is shown.
  EXPECT_EQ(listsOnScreen, (std::vector<std::vector<std::int32_t>>{{1, 2}, {2}}));
  EXPECT_EQ(shown[0].title, "Title 1");
  EXPECT_EQ(shown[0].message, "Message 1");
  EXPECT_EQ(shown[0].windowId, std::nullopt);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::pair<std::string, std::string>>{{"OK", "PromptOkButton"}}));
  EXPECT_EQ(shown[0].suppression, std::nullopt);
  EXPECT_EQ(shown[1].windowId, "PromptMoveWindow");
  EXPECT_EQ(shown[1].buttons, (std::vector<std::pair<std::string, std::string>>{
                                  {"Move", "PromptMoveButton"}, {"Undo", "PromptUndoButton"}}));
  EXPECT_EQ(shown[1].suppression, "Don't ask again");

  ASSERT_TRUE(waitForResponses(2));
  const auto answers = responses();
  EXPECT_EQ(answers[0], std::make_pair(1, response("OK", false)));
  EXPECT_EQ(answers[1], std::make_pair(2, response("cancel", true)));
  EXPECT_TRUE(queue->requestIds().empty());
  EXPECT_TRUE(wasLogged("Queue is now empty"));
  EXPECT_TRUE(metrics.empty());
}

TEST_F(PromptQueueTest, DropsARequestWhoseKeyIsWaitingOrOnScreen) {
  auto queue = makeQueue(link);
  struct Case {
    PromptRequest request;
    bool kept;
  };
  const Case cases[] = {
      {request(1, "1_9"), true},        {request(2, "1_9"), false},  // the key on screen
      {request(3, "", 8), true},        {request(4, "", 8), false},  // an empty key within its type
      {request(5, "", 15), true},  // an empty key of another type is no duplicate
      {request(6, "", 20), true},       {request(7, "30_A7", 30), true},
      {request(8, "30_A7", 30), false},  // the key waiting
      {request(9, "30_A8", 30), true},
  };
  // Nothing is drained between the calls, so each kept prompt is still listed when the next
  // arrives and its key is still taken.
  for (const auto& c : cases) {
    queue->addToPromptQueue(c.request);
  }
  std::vector<std::int32_t> kept;
  for (const auto& c : cases) {
    if (c.kept) {
      kept.push_back(c.request.requestId);
    }
  }
  EXPECT_EQ(queue->requestIds(), kept);
  EXPECT_TRUE(wasLogged("Debounced prompt type: 1_9"));
  EXPECT_TRUE(wasLogged("Debounced prompt type: 30_A7"));

  drainMain();
  EXPECT_EQ(shown.size(), kept.size());
  ASSERT_TRUE(waitForResponses(kept.size()));
  std::vector<std::int32_t> answered;
  for (const auto& [id, answer] : responses()) {
    answered.push_back(id);
  }
  // Compared in order: the answers follow the order of arrival, with 2, 4 and 8 left out.
  EXPECT_EQ(answered, kept);
}

// Ten thousand prompts were all kept: the list holds a hundred, and each one past them is dropped
// with a line that names it. Room made by an answer or a cancel takes a prompt again.
TEST_F(PromptQueueTest, AFullQueueDropsTheNextPromptWithALogLine) {
  auto queue = makeQueue(link);
  const auto max = static_cast<std::int32_t>(PromptQueue::kMaxQueuedPrompts);
  // Ids 1 to 105 for 100 places: 101 to 105 are dropped, and the log is checked for the first and
  // the last of them.
  for (std::int32_t id = 1; id <= max + 5; ++id) {
    queue->addToPromptQueue(request(id, "1_" + std::to_string(id)));
  }
  auto ids = queue->requestIds();
  ASSERT_EQ(ids.size(), PromptQueue::kMaxQueuedPrompts);
  EXPECT_EQ(ids.back(), max);
  EXPECT_TRUE(wasLogged("Prompt queue is full (100 prompts): dropped prompt type 1 with requestId " +
                        std::to_string(max + 1)));
  EXPECT_TRUE(wasLogged("Prompt queue is full (100 prompts): dropped prompt type 1 with requestId " +
                        std::to_string(max + 5)));

  // Leaves 99 in the list, so 106 gets the last place and 107 is dropped.
  queue->cancelPrompt(50);
  queue->addToPromptQueue(request(max + 6, "1_x"));
  queue->addToPromptQueue(request(max + 7, "1_y"));
  ids = queue->requestIds();
  EXPECT_EQ(ids.back(), max + 6);
  EXPECT_EQ(ids.size(), PromptQueue::kMaxQueuedPrompts);
}

// The keys of prompts that left the list, answered or cancelled, no longer count as duplicates; the
// keys of those still in it do.
TEST_F(PromptQueueTest, AKeyCountsAsADuplicateOnlyWhileItsPromptIsInTheList) {
  auto queue = makeQueue(link);
  queue->addToPromptQueue(request(1, "1_a"));
  queue->addToPromptQueue(request(2, "", 8));
  queue->addToPromptQueue(request(3, "1_c"));
  queue->cancelPrompt(2);
  queue->cancelPrompt(3);
  queue->addToPromptQueue(request(4, "", 8));  // its type's empty key left with request 2
  queue->addToPromptQueue(request(5, "1_c"));  // left with request 3
  queue->addToPromptQueue(request(6, "1_a"));  // still on screen (to be)
  // Request 1 still holds 1_a, so 6 is dropped, while 4 and 5 take the keys that 2 and 3 gave
  // back.
  EXPECT_EQ(queue->requestIds(), (std::vector<std::int32_t>{1, 4, 5}));
  onModal = [&](FakeAlert& alert) {
    // By now prompt 1 has been answered and removed, so 7 may use its key. Prompt 4 is in the list
    // until its run is over, so 8, of the same type with an empty key, is dropped.
    if (alert.shown().title == "Title 4") {
      queue->addToPromptQueue(request(7, "1_a"));  // the head that had it was answered
      queue->addToPromptQueue(request(8, "", 8));  // its own prompt is on screen
    }
    return 1000;
  };
  drainMain();
  std::vector<std::string> titles;
  for (const auto& s : shown) {
    titles.push_back(s.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Title 1", "Title 4", "Title 5", "Title 7"}));
}

TEST_F(PromptQueueTest, ClosingRemovesAWaitingPromptOrAbortsTheOneOnScreen) {
  auto queue = makeQueue(link);
  for (std::int32_t id = 1; id <= 4; ++id) {
    queue->addToPromptQueue(request(id, "1_" + std::to_string(id)));
  }
  // Three cancels during the first alert take three ways: 3 is erased at once, 1 is handed to the
  // main thread as an abort, and 77 matches nothing.
  onModal = [&](FakeAlert& alert) {
    if (alert.shown().title == "Title 1") {
      queue->cancelPrompt(3);  // waiting: gone without a trace
      queue->cancelPrompt(1);  // on screen: aborted
      queue->cancelPrompt(77);
    }
    return 1000;
  };
  drainMain();

  // Prompts 1, 2 and 4 reached the screen; the aborted 1 counts as shown but gets no answer, so
  // two answers are awaited.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].result, AlertProtocol::kModalResponseAbort);
  EXPECT_EQ(shown[1].title, "Title 2");
  EXPECT_EQ(shown[2].title, "Title 4");
  ASSERT_TRUE(waitForResponses(2));
  const auto answers = responses();
  EXPECT_EQ(answers[0].first, 2);
  EXPECT_EQ(answers[1].first, 4);
  EXPECT_TRUE(wasLogged("Prompt 1 has been canceled!"));
  EXPECT_TRUE(wasLogged("Canceling prompt failed: could not find a prompt with requestID: 77"));

  // All prompts are gone by now, which gives a warning of its own instead of the not-found one.
  queue->cancelPrompt(5);
  EXPECT_TRUE(wasLogged("Attempt to cancel a prompt in an empty queue!"));
}

TEST_F(PromptQueueTest, APromptClosedBeforeItsDisplayRunsIsNeverShown) {
  auto queue = makeQueue(link);
  queue->addToPromptQueue(request(1, "1_1"));
  ASSERT_EQ(mainTasks.size(), 1u);  // its display is scheduled
  // Erases the entry but not the task, and leaves the display flag set; that is why adding 2
  // schedules nothing.
  queue->cancelPrompt(1);
  queue->addToPromptQueue(request(2, "1_2"));
  EXPECT_EQ(mainTasks.size(), 1u) << "one display at a time";
  // The pending task finds 2 at the head instead of 1, discards 1 and schedules 2, which the same
  // drain then runs.
  drainMain();

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Title 2");
  EXPECT_TRUE(wasLogged("Prompt 1 has been canceled, discarding..."));
  ASSERT_TRUE(waitForResponses(1));
  EXPECT_EQ(responses()[0].first, 2);
}

TEST_F(PromptQueueTest, OddResultsAndBadAddressesStillMoveTheQueueOn) {
  auto queue = makeQueue(link);
  auto withBadUrl = request(2, "1_2");
  // The space makes the address fail to parse, and the token in its query must not get into the
  // log.
  withBadUrl.buttons = {
      {"Open", "open", std::nullopt, PromptButtonAction{"https://h/a b?token=secret123", 1}}};
  queue->addToPromptQueue(request(1, "1_1"));
  queue->addToPromptQueue(withBadUrl);
  queue->addToPromptQueue(request(3, "1_3"));
  // The result 1002 stands for a third button, but prompt 1 has only OK, so it is removed without
  // an answer.
  onModal = [&](FakeAlert& alert) { return alert.shown().title == "Title 1" ? 1002 : 1000; };
  drainMain();

  EXPECT_EQ(shown.size(), 3u);
  EXPECT_TRUE(wasLogged("Invalid button 1002"));
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(waitForResponses(2));
  const auto answers = responses();
  EXPECT_EQ(answers[0], std::make_pair(2, response("open", false)));
  EXPECT_EQ(answers[1].first, 3);
  EXPECT_FALSE(log.contains("secret123"));
}

TEST_F(PromptQueueTest, RecordsTheOutcomeMetricsAndNeverAnswersTheAiCenterPrompt) {
  auto queue = makeQueue(link);
  auto runaway = [](std::int32_t id) {
    auto r = request(id, "", 15);
    r.name = "evil";
    r.buttons = {{"Block Process", "evil", std::nullopt, std::nullopt},
                 {"Ignore", "", std::nullopt, std::nullopt}};
    return r;
  };
  auto axCenter = [](std::int32_t id) {
    auto r = request(id, "", 45);
    r.buttons = {{"Learn how to update", "learn_how_to_update", "PromptLearnMoreButton",
                  PromptButtonAction{"https://support.kiv.com/hc/articles/360043697474", 1}},
                 {"Close", "cancel", "PromptCancelButton", std::nullopt}};
    return r;
  };
  int turn = 0;
  // Odd turns press the first button and even turns the second: Block Process, Ignore, Learn how
  // to update, Close.
  onModal = [&](FakeAlert&) { return ++turn % 2 == 1 ? 1000 : 1001; };
  for (std::int32_t id = 1; id <= 4; ++id) {
    queue->addToPromptQueue(id <= 2 ? runaway(id) : axCenter(id));
    // Drained after each one, since the two prompts of a type share the empty key and the second
    // would be dropped as a duplicate if both were listed.
    drainMain();
  }

  const std::string ax = PromptQueue::kAxCenterUnsupportedMetricsModule;
  // Block carries the process name and Ignore nothing; each prompt of type 45 adds a shown record
  // before its outcome.
  EXPECT_EQ(metrics, (std::vector<Metric>{{"RUNAWAY_PROCESS_PROMPT_BLOCK", {{"itemName", "evil"}}, ""},
                                          {"RUNAWAY_PROCESS_PROMPT_IGNORE", {}, ""},
                                          {"ai_center_update_prompt_shown", {}, ax},
                                          {"ai_center_update_prompt_primary_action", {}, ax},
                                          {"ai_center_update_prompt_shown", {}, ax},
                                          {"ai_center_update_prompt_dismiss", {}, ax}}));
  // Only prompt 3 had its button with an address pressed.
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::int32_t>>{
                        {"https://support.kiv.com/hc/articles/360043697474", 1}}));
  // Only the two runaway prompts are answered (the process name, then the empty name); a last
  // prompt shows that nothing of the AI-center prompts went out before it.
  queue->addToPromptQueue(request(5, "1_5"));
  drainMain();
  ASSERT_TRUE(waitForResponses(3));
  const auto answers = responses();
  // An exact count, as waitForResponses() would let a fourth answer pass.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::make_pair(1, response("evil", false)));
  EXPECT_EQ(answers[1], std::make_pair(2, response("", false)));
  EXPECT_EQ(answers[2].first, 5);
}

TEST_F(PromptQueueTest, WithoutAClientTheAnswerIsLoggedAndTheNextPromptShown) {
  // Null takes the place of the link, so sendResponse() finds no client, logs and returns, and
  // removal goes on as usual.
  auto queue = makeQueue(nullptr);
  queue->addToPromptQueue(request(1, "1_1"));
  queue->addToPromptQueue(request(2, "1_2"));
  drainMain();
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_TRUE(wasLogged("Error: Cannot call showPromptResponse"));
  EXPECT_TRUE(queue->requestIds().empty());
}

}  // namespace
}  // namespace kiv::ui
