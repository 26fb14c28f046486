/*
 * Drives a SyncRequestHandler through recording delegates and checks what reaches them, in which
 * order and on which queue. The handler's two queues are plain vectors here, so queued work has no
 * effect until a test drains the matching vector; looking before and after the drain tells queued
 * work from work done inside the call. The recorders turn calls into short strings, so that one
 * vector comparison covers order, arguments and unwanted extra calls. The fixture passes no
 * request matcher, so answers of earlier requests are not exercised.
 */
#include "ui/IPC/syncrequesthandler.h"

#include <gtest/gtest.h>

#include "platform/kivlogger/logrecorder.h"
#include "shared/logging/logvalue.h"
#include "testing/support/testsupport.h"

namespace kiv::ui {
namespace {

// Work the handler queues, run when the test says.
struct ManualQueues {
  std::vector<SyncRequestHandler::Task> main;
  std::vector<SyncRequestHandler::Task> background;

  // Both lambdas capture this, so the object must keep its address and outlive the handler that
  // holds the returned queues.
  SyncRequestHandler::Queues queues() {
    return {[this](SyncRequestHandler::Task t) { main.push_back(std::move(t)); },
            [this](SyncRequestHandler::Task t) { background.push_back(std::move(t)); }};
  }
  // Takes the tasks out before running them: a task that queues another appends to the emptied
  // vector instead of the one being iterated, and that new task waits for the next drain.
  static void drain(std::vector<SyncRequestHandler::Task>& tasks) {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) {
      t();
    }
  }
};

struct Recorder : SyncIPCStatusDelegate {
  std::vector<std::string> seen;
  void engineReady() override { seen.push_back("ready"); }
  void loginStatus(std::int32_t s) override { seen.push_back("login " + std::to_string(s)); }
  void onlineStatus(std::int32_t s) override { seen.push_back("online " + std::to_string(s)); }
  void applicationStatus(std::int32_t s) override { seen.push_back("app " + std::to_string(s)); }
  // Only hideUnhideEnabled is recorded: true gives "features hide", false gives "features -".
  void updateFeatureFlips(const uiipc::EngineFeatures& f) override {
    seen.push_back(std::string("features ") + (f.hideUnhideEnabled ? "hide" : "-"));
  }
  void showFTUX() override { seen.push_back("ftux"); }
};

struct Prompts : SyncIPCPromptDelegate {
  std::vector<std::string> seen;
  // Empty stands for a manager that knows no flow, which the handler has to report as an empty
  // string.
  std::optional<std::string> flow;
  void showPrompt(std::int32_t type, const std::map<std::string, std::string>& data,
                  std::int32_t id) override {
    // The lookup throws when "k" is missing, so a prompt that reaches this delegate must carry
    // that key.
    seen.push_back("show " + std::to_string(type) + " " + data.at("k") + " " + std::to_string(id));
  }
  void closePrompt(std::int32_t type, std::int32_t id) override {
    seen.push_back("close " + std::to_string(type) + " " + std::to_string(id));
  }
  std::optional<std::string> lastUsedLoginFlow() override { return flow; }
};

struct Feedbacks : SyncIPCFeedbackDelegate {
  // While empty, the delegate is asked but gives nothing; the reason is recorded either way, so a
  // test can tell asking from answering.
  std::optional<uiipc::Feedback> answer;
  std::vector<std::int32_t> reasons;
  std::optional<uiipc::Feedback> requestFeedbackWithReason(std::int32_t reason) override {
    reasons.push_back(reason);
    return answer;
  }
  void updateFeedbackStatus(const uiipc::SendFeedbackInfo&) override {}
};

// The application's side: ids 0 to 36 are known, every call recorded.
struct Application : SyncIPCApplicationDelegate {
  std::vector<std::string> seen;
  // Every lookup is recorded, unknown ids included, which shows whether a repeated id was looked
  // up again.
  std::vector<std::int32_t> asked;
  bool update = false;
  std::optional<std::string> syncApplicationString(std::int32_t id) override {
    asked.push_back(id);
    return id >= 0 && id < 37 ? std::optional<std::string>("text " + std::to_string(id)) : std::nullopt;
  }
  bool isUpdateAvailable() override { return update; }
  void openLocalItem(const std::string& path, const std::map<std::string, std::string>& args) override {
    // The metric arguments are recorded by their number only, not by content.
    seen.push_back("open " + path + " " + std::to_string(args.size()));
  }
  void waitForConfiguredVolumeMounted() override { seen.push_back("volume"); }
  void problemItemsChanged(std::int32_t all, std::int32_t localOnly) override {
    seen.push_back("problems " + std::to_string(all) + " " + std::to_string(localOnly));
  }
  void syncCleanupProgress(const uiipc::SyncCleanupProgress&) override { seen.push_back("cleanup"); }
  void searchInFolder(const ::kiv::ItemInfo& folder) override { seen.push_back("search " + folder.name); }
  void showPreferences() override { seen.push_back("preferences"); }
  void showDesktopAXCenter(const std::string& query) override { seen.push_back("ax " + query); }
};

// Member order matters: q is built before the handler that points into it and destroyed after it.
// The application is created but not registered, so each test chooses when it appears; the handler
// holds it weakly, and this member keeps it alive.
struct CallHandler : ::testing::Test {
  ManualQueues q;
  std::shared_ptr<SyncRequestHandler> handler = std::make_shared<SyncRequestHandler>(nullptr, q.queues());
  std::shared_ptr<Application> application = std::make_shared<Application>();
};

TEST_F(CallHandler, StatusFansOutInOrderAndLateDelegatesGetTheRememberedState) {
  auto early = std::make_shared<Recorder>();
  handler->addStatusDelegate(early);
  EXPECT_TRUE(early->seen.empty());  // nothing to remember yet

  handler->engineReady();
  handler->loginStatus(static_cast<uiipc::LoginStatus::type>(0));
  handler->onlineStatus(static_cast<uiipc::OnlineStatus::type>(0));
  EXPECT_EQ(handler->lastOnlineStatus(), std::nullopt);  // applied on the main thread only
  // Drained before the feature set is sent, so that "online 0" takes third place in the expected
  // list; a later drain would record it behind the calls that follow.
  ManualQueues::drain(q.main);
  EXPECT_EQ(handler->lastOnlineStatus(), 0);
  uiipc::EngineFeatures features;
  features.__set_hideUnhideEnabled(true);
  handler->updateFeatureFlips(features);
  handler->applicationStatus(static_cast<uiipc::ApplicationStatus::type>(3));
  handler->showFTUX();
  EXPECT_EQ(early->seen,
            (std::vector<std::string>{"ready", "login 0", "online 0", "features hide", "app 3", "ftux"}));

  // Registered after the calls (start-up sends uiReady before its delegates exist): the state
  // at once, the passing calls (application status, onboarding) not.
  auto late = std::make_shared<Recorder>();
  handler->addStatusDelegate(late);
  EXPECT_EQ(late->seen, (std::vector<std::string>{"ready", "login 0", "online 0", "features hide"}));
  // No drain is needed before the checks: a login status reaches the delegates inside the call,
  // unlike an online status.
  handler->loginStatus(static_cast<uiipc::LoginStatus::type>(2));
  EXPECT_EQ(late->seen.back(), "login 2");
  EXPECT_EQ(early->seen.back(), "login 2");
  EXPECT_EQ(handler->loginStatusValue(), 2);
}

TEST_F(CallHandler, PromptsGetIdsAtOnceAndReachTheirDelegateOnTheBackgroundQueue) {
  std::map<std::string, std::string> data{{"k", "v"}};
  // No prompt manager: the ids still count up.
  EXPECT_EQ(handler->showPrompt(static_cast<uiipc::PromptType::type>(7), data), 1);
  EXPECT_EQ(handler->showPrompt(static_cast<uiipc::PromptType::type>(7), data), 2);
  // Empties the queue while no delegate is set, so that nothing of prompts 1 and 2 is left for the
  // delegate registered next, which expects prompt 3 first.
  ManualQueues::drain(q.background);

  auto prompts = std::make_shared<Prompts>();
  handler->setPromptDelegate(prompts);
  EXPECT_EQ(handler->showPrompt(static_cast<uiipc::PromptType::type>(4), data), 3);
  handler->closePrompt(static_cast<uiipc::PromptType::type>(4), 3);
  // The id was already returned, yet the delegate has seen nothing: showing and closing both wait
  // on the background queue, and keep their order there.
  EXPECT_TRUE(prompts->seen.empty());
  ManualQueues::drain(q.background);
  EXPECT_EQ(prompts->seen, (std::vector<std::string>{"show 4 v 3", "close 4 3"}));

  // The preset text proves that the result is overwritten, not merely left alone, when there is no
  // flow to report.
  std::string flow = "stale";
  handler->lastUsedLoginFlow(flow);
  EXPECT_EQ(flow, "");
  prompts->flow = "ExternalBrowser";
  handler->lastUsedLoginFlow(flow);
  EXPECT_EQ(flow, "ExternalBrowser");

  // Held weakly: once the manager is gone, its calls are dropped.
  prompts.reset();
  // The count does not depend on a delegate: id 4 is handed out although nobody is left to show
  // the prompt.
  EXPECT_EQ(handler->showPrompt(static_cast<uiipc::PromptType::type>(4), data), 4);
  ManualQueues::drain(q.background);
  handler->lastUsedLoginFlow(flow);
  EXPECT_EQ(flow, "");
}

TEST(PromptRequestIds, CountUpAndWrapToOne) {
  // INT32_MAX - 1 still steps up normally; INT32_MAX itself must go to 1, because adding to it
  // would overflow. A negative last id such as -5 also restarts at 1.
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases{
      {0, 1}, {1, 2}, {41, 42}, {INT32_MAX - 1, INT32_MAX}, {INT32_MAX, 1}, {-5, 1}};
  for (const auto& [last, next] : cases) {
    EXPECT_EQ(nextPromptRequestId(last), next) << last;
  }
}

TEST_F(CallHandler, FeedbackIsAllFalseWithoutAnAnswer) {
  // Presets sendLogs to the opposite of what is expected, so the check passes only if the handler
  // wrote the field.
  auto check = [&](bool sendLogs) {
    uiipc::Feedback result;
    result.__set_sendLogs(!sendLogs);
    handler->requestFeedback(result, static_cast<uiipc::SendFeedbackReason::type>(1));
    EXPECT_EQ(result.sendLogs, sendLogs);
    // The set flags are checked besides the values, since a field never written could also read as
    // false.
    EXPECT_TRUE(result.__isset.sendLogs && result.__isset.sendSysdiagnose && result.__isset.checkboxChecked &&
                result.__isset.reset && result.__isset.logout);
    EXPECT_FALSE(result.sendSysdiagnose || result.checkboxChecked || result.reset || result.logout);
  };
  check(false);  // no send-logs manager
  auto feedback = std::make_shared<Feedbacks>();
  handler->setFeedbackDelegate(feedback);
  check(false);  // it gave nothing
  uiipc::Feedback chosen;
  chosen.__set_sendLogs(true);
  chosen.__set_sendSysdiagnose(false);
  chosen.__set_checkboxChecked(false);
  chosen.__set_reset(false);
  chosen.__set_logout(false);
  feedback->answer = chosen;
  check(true);
  // Three checks but two reasons: the first ran before the delegate was registered, the second was
  // asked and got no answer, the third got the chosen one.
  EXPECT_EQ(feedback->reasons, (std::vector<std::int32_t>{1, 1}));
}

TEST_F(CallHandler, CallsWithoutMeaningHereFailWithMinusOne) {
  std::string text;
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"getWebView2Version", [&] { handler->getWebView2Version(text); }},
      {"showAboutDialog", [&] { handler->showAboutDialog(); }},
      {"showKivDriveSearch", [&] { handler->showKivDriveSearch(); }},
      {"showKivDriveProblemItems", [&] { handler->showKivDriveProblemItems(); }},
      {"showTransfers", [&] { handler->showTransfers(); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      // Reached only when the call returns normally. The failure is not fatal, so the remaining
      // calls are still tried.
      ADD_FAILURE() << name << " was served";
    } catch (const SyncRequestHandlerError& e) {
      EXPECT_EQ(SyncRequestHandlerError::kCode, -1);
      EXPECT_STREQ(SyncRequestHandlerError::kDomain, "SyncRequestHandler");
    }
  }
  // The refused getWebView2Version must also leave its result argument untouched.
  EXPECT_EQ(text, "");
}

TEST_F(CallHandler, StringsComeFromTheApplicationOnceEachAndUnknownOnesAreLeftOut) {
  using Id = uiipc::StringID::type;
  // Starts from a result that already holds id 99, so every comparison also proves that getStrings
  // drops old entries. Ids are turned into plain ints for comparing.
  auto ask = [&](std::vector<int> ids) {
    std::map<Id, std::string> result{{static_cast<Id>(99), "stale"}};
    std::vector<Id> wire;
    for (int id : ids) {
      wire.push_back(static_cast<Id>(id));
    }
    handler->getStrings(result, wire);
    std::map<int, std::string> plain;
    for (const auto& [k, v] : result) {
      plain[static_cast<int>(k)] = v;
    }
    return plain;
  };
  // Without the application no text is known.
  EXPECT_TRUE(ask({0, 2}).empty());
  handler->setApplicationDelegate(application);
  EXPECT_TRUE(ask({}).empty());
  EXPECT_EQ(ask({2, 2}), (std::map<int, std::string>{{2, "text 2"}}));
  // The empty request asked for nothing, and the repeated 2 was looked up once.
  EXPECT_EQ(application->asked, (std::vector<std::int32_t>{2}));
  // Checks both edges of the known range 0 to 36: 37 and -1 get no entry at all, rather than an
  // empty text.
  EXPECT_EQ(ask({0, 36, 37, -1}), (std::map<int, std::string>{{0, "text 0"}, {36, "text 36"}}));
}

TEST_F(CallHandler, WindowCallsReachTheApplicationOnTheMainThreadOrAreDropped) {
  ::kiv::ItemInfo folder;
  folder.__set_name("/Docs");
  uiipc::ProblemItemCount count;
  count.all = 3;
  count.localOnly = 1;
  uiipc::SyncCleanupProgress progress;
  // Run once without and once with the application. Of the nine calls, the two with an empty
  // argument must leave no trace in either round.
  auto callAll = [&] {
    handler->waitForConfiguredVolumeMounted();
    handler->problemItemsChanged(count);
    handler->sendSyncCleanupProgress(progress);
    handler->searchInFolder(folder);
    handler->showPreferences();
    handler->showDesktopAXCenter("");  // no query: refused before it is queued
    handler->showDesktopAXCenter("q");
    handler->openLocalItem("", {});  // no path: refused
    handler->openLocalItem("/Docs/a.txt", {{"k", "v"}});
  };
  callAll();
  // Drained before the application is registered, so that no work of the first round is left to
  // run beside the second and upset the expected list.
  ManualQueues::drain(q.main);
  EXPECT_FALSE(handler->isUpdateAvailable());

  handler->setApplicationDelegate(application);
  callAll();
  EXPECT_EQ(application->seen, (std::vector<std::string>{"open /Docs/a.txt 1"}));  // on the request's thread
  ManualQueues::drain(q.main);
  EXPECT_EQ(application->seen, (std::vector<std::string>{"open /Docs/a.txt 1", "volume", "problems 3 1",
                                                         "cleanup", "search /Docs", "preferences", "ax q"}));
  application->update = true;
  EXPECT_TRUE(handler->isUpdateAvailable());

  // Queued work finds the application gone: dropped.
  handler->showPreferences();
  // Drops the only strong reference, so there is no record left to compare; the drain just has to
  // finish without the object.
  application.reset();
  ManualQueues::drain(q.main);
}

// A peer's million ids: the known ones answered once each, and the log told of the list in a few
// short lines instead of one line of megabytes and a line per unknown id.
TEST_F(CallHandler, AMillionStringIdsGetAShortLog) {
  using Id = uiipc::StringID::type;
  std::vector<Id> ids;
  for (int i = 0; i < 1'000'000; ++i) {
    // Even i give i % 37, and since 37 is odd they cover all of 0 to 36; i = 50 gives 13, for
    // example. Odd i give 500,000 different unknown ids, the first being 1001.
    ids.push_back(static_cast<Id>(i % 2 == 0 ? i % 37 : 1000 + i));
  }
  handler->setApplicationDelegate(application);
  kp::kivlogger::LogRecorder log;
  std::map<Id, std::string> result;
  handler->getStrings(result, ids);
  const auto records = log.texts();

  EXPECT_EQ(result.size(), 37u);
  EXPECT_EQ(result.at(static_cast<Id>(13)), "text 13");
  // Fatal on purpose: front() and back() below need at least one record.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().rfind("getStrings [", 0), 0u) << records.front().substr(0, 200);
  EXPECT_NE(records.front().find("(1000000 items)]"), std::string::npos);
  EXPECT_LT(records.front().size(), 2048u);
  // The two extra lines are the opening one with the shortened list and the closing one with the
  // number of ids not logged.
  EXPECT_LE(records.size(), kiv::logging::kMaxLogListItems + 2);
  EXPECT_EQ(records[1], "Unknown string id 1001");
  EXPECT_EQ(
      records.back(),
      "Unknown string ids: " + std::to_string(500'000 - kiv::logging::kMaxLogListItems) + " more not logged");
}

}  // namespace
}  // namespace kiv::ui
