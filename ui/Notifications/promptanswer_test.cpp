// The dialogs that the prompt manager answers itself: asked for from a pool thread that never waits
// for them, each up as a window until the user closes it, answered in the order they are closed,
// and no more than a few up at once. The test's thread plays the main thread.
#include "ui/Notifications/promptanswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontexttestsupport.h"

namespace kiv::ui {
namespace {

namespace kivlogger = kp::kivlogger;

struct PromptDialogWindowsTest : ::testing::Test {
  PromptDialogWindowsTest() {
    kiv::platform::ui::Application::shared();  // the test's thread is the main thread
  }

  struct Sent {
    std::int32_t requestId;
    std::string answer;
    std::optional<bool> checkbox;
    std::string failureText;
    bool operator==(const Sent&) const = default;
  };

  PromptDialogWindows windows{[this](std::int32_t id, const std::string& answer, std::optional<bool> box,
                                     const std::string& failureText) {
    sent.push_back({id, answer, box, failureText});
  }};
  // The dialogs up, by request id, with what closes each.
  std::map<std::int32_t, PromptDialogWindows::Closed> up;
  std::vector<Sent> sent;
  kivlogger::LogRecorder log;

  PromptDialogWindows::Dialog dialog(std::int32_t id) {
    return [this, id](PromptDialogWindows::Closed closed) { up[id] = std::move(closed); };
  }
  int loggedCount(const std::string& text) { return log.count(text); }
};

TEST_F(PromptDialogWindowsTest, AFewAreUpAtOnceAndEachIsAnsweredWhenTheUserClosesIt) {
  const auto max = static_cast<std::int32_t>(PromptDialogWindows::kMaxOpen);
  // A pool thread asks for more than may be up and goes on at once.
  std::thread asking([&] {
    for (std::int32_t id = 1; id <= max + 2; ++id) {
      windows.show(52, id, dialog(id), id == 1 ? std::optional<bool>(false) : std::nullopt,
                   id == 1 ? "Failed: " : "Error: ");
    }
  });
  asking.join();
  ASSERT_TRUE(test::runMainUntil([&] {
    return loggedCount("Prompt type 52 with requestId " + std::to_string(max + 2) +
                       " is not shown: 8 prompt dialogs are open, the most "
                       "shown at once") == 1;
  }));
  EXPECT_EQ(up.size(), PromptDialogWindows::kMaxOpen);
  EXPECT_EQ(windows.openCount(), PromptDialogWindows::kMaxOpen);
  EXPECT_EQ(loggedCount("Prompt type 52 with requestId " + std::to_string(max + 1) +
                        " is not shown: 8 prompt dialogs are open, the most shown at once"),
            1);
  EXPECT_TRUE(sent.empty()) << "answered before the user closed anything";

  // Answered as the user closes them, whatever the order they came in; a dialog that answers
  // nothing still makes room; a second close of the same dialog is no second answer.
  up[3](std::string("OK"));
  up[1](std::string("Done"));
  up[1](std::string("Show in Finder"));
  up[2](std::nullopt);
  EXPECT_EQ(sent, (std::vector<Sent>{{3, "OK", std::nullopt, "Error: "}, {1, "Done", false, "Failed: "}}));
  EXPECT_EQ(windows.openCount(), PromptDialogWindows::kMaxOpen - 3);

  windows.show(53, 20, dialog(20));
  ASSERT_TRUE(test::runMainUntil([&] { return up.count(20) != 0; }));
  up[20](std::string("Continue"));
  EXPECT_EQ(sent.back(), (Sent{20, "Continue", std::nullopt, "Error: "}));
}

// The answers of dialogs made for one application go over that application's link to its sync
// application, whichever application is registered as the running one; without a link, nothing is
// sent.
TEST_F(PromptDialogWindowsTest, AnswersGoOverTheLinkOfTheirApplication) {
  kiv::test::ScopedHome home;
  test::FakeSyncApp sync(syncPipePaths("Kiv", false).client.string());
  const auto running = std::make_shared<test::FakeAppContext>();  // registered, without a link
  const auto own = std::make_shared<test::FakeAppContext>();
  own->link = SyncIPC::create("Kiv", false, {[](int) {}, [] {}});
  ASSERT_TRUE(own->link);

  PromptDialogWindows ownWindows(own);
  ownWindows.show(52, 7, dialog(7), true);
  ASSERT_TRUE(test::runMainUntil([&] { return up.count(7) != 0; }));
  up[7](std::string("OK"));
  PromptDialogWindows(running).show(52, 8, dialog(8));
  ASSERT_TRUE(test::runMainUntil([&] { return up.count(8) != 0; }));
  up[8](std::string("Not sent"));
  sendPromptAnswer({}, 9, "Not sent either");
  sendPromptAnswer(own, 10, "Done");

  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync.handler().promptResponses().size() >= 2; }));
  const auto responses = sync.handler().promptResponses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].first, 7);
  EXPECT_EQ(responses[0].second.clickedButtonName, "OK");
  EXPECT_TRUE(responses[0].second.__isset.checkboxChecked && responses[0].second.checkboxChecked);
  EXPECT_EQ(responses[1].first, 10);
  EXPECT_EQ(responses[1].second.clickedButtonName, "Done");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace kiv::ui
