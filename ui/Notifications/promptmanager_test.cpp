// The prompt manager's common path: what reaches the log, which types reach the queue, and what
// closing a prompt does.
#include "ui/Notifications/promptmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/kivlogger/logrecorder.h"
#include "shared/logging/logvalue.h"

namespace kiv::ui {
namespace {

namespace kivlogger = kp::kivlogger;

// Each test builds its manager through manager(), whose hooks write into the fixture's members, so
// a manager's tasks must not outlive the fixture.
struct PromptManagerTest : ::testing::Test {
  // The queue's displays are kept, never run: the test looks at what is queued.
  std::shared_ptr<PromptManager> manager() {
    PromptManager::Options options;
    options.queue.performOnMain = [this](std::function<void()> task) {
      mainTasks.push_back(std::move(task));
    };
    // Set, although it yields no alert: the queue replaces an empty hook with the application's
    // own alert.
    options.queue.makeAlert = [] { return std::unique_ptr<AlertProtocol>(); };
    options.windows = windows;
    PromptCatalogueContext catalogue;
    catalogue.appDisplayName = "Kiv Drive";
    catalogue.companyName = "Kiv";
    options.catalogue = catalogue;
    return std::make_shared<PromptManager>(nullptr, nullptr, options);
  }
  std::vector<std::string> lines() { return log.texts(); }
  bool has(const std::string& text) { return log.has(text); }

  struct Windows : PromptWindowPresenter {
    void showPromptWindow(std::int32_t type, const PromptData&, std::int32_t requestId,
                          bool silentReset) override {
      shown.push_back({type, requestId, silentReset});
    }
    struct Shown {
      std::int32_t type;
      std::int32_t requestId;
      bool silentReset;
      bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
  };

  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::vector<std::function<void()>> mainTasks;
  kivlogger::LogRecorder log;
};

TEST_F(PromptManagerTest, TheLogLineHidesSecretsAndShowsEverythingElse) {
  auto prompts = manager();
  // The keys vary in case, and one secret sits inside an address's query rather than under a key
  // of its own.
  prompts->showPrompt(0,
                      {{"username", "ann"},
                       {"password", "hunter2-pass"},
                       {"State", "st4te-value"},
                       {"codechallenge", "ch4llenge-value"},
                       {"refresh_token", "r3fresh-value"},
                       {"url", "https://127.0.0.1/login?code=c0de-value&x=1"}},
                      7);
  prompts->showPrompt(41, {{"token", "t0ken-value"}, {"unique_item_id", "5"}}, 8);
  const auto all = lines();
  // A match at position 0 means the line starts with the text, so lines that merely mention the
  // prompt are passed over.
  const auto line = std::find_if(all.begin(), all.end(),
                                 [](const std::string& l) { return l.rfind("showPrompt 0", 0) == 0; });
  ASSERT_NE(line, all.end());
  EXPECT_NE(line->find("\"username\": \"ann\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"password\": \"***[hidden]***\""), std::string::npos) << *line;
  EXPECT_NE(line->find(" and request 7"), std::string::npos) << *line;
  // All lines are searched, not only the one found above, and for a piece of each secret, so a
  // value cut short is caught too: hunter2-pass shows up even as hunter2.
  for (const auto& text : all) {
    for (const char* secret : {"hunter2", "st4te", "ch4llenge", "r3fresh", "c0de-value", "t0ken"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(windows->shown, (std::vector<Windows::Shown>{{0, 7, false}, {41, 8, false}}));
}

// Forty keys of 100 KB each, bytes that are not text among them: the log line shows the start of
// each value and its size, escaped, and stays a few hundred KB short of the data.
TEST_F(PromptManagerTest, TheLogLineBoundsEachValueAndEscapesBytesThatAreNotText) {
  auto prompts = manager();
  PromptData data;
  for (int i = 0; i < 40; ++i) {
    // Three digits throughout keep text order equal to number order, so k101 follows k100 as the
    // check below expects.
    data["k" + std::to_string(100 + i)] = std::string(100'000, 'v');
  }
  // The length 8 is given because the text holds a zero byte, at which the plain constructor would
  // stop after "nul". With the 100,000 letters the value has 100,008 bytes, the size the line must
  // state.
  data["k100"] = std::string("nul\0bad\xff", 8) + std::string(100'000, 'w');
  prompts->showPrompt(52, data, 9);
  const auto all = lines();
  const auto line = std::find_if(all.begin(), all.end(),
                                 [](const std::string& l) { return l.rfind("showPrompt 52", 0) == 0; });
  ASSERT_NE(line, all.end());
  // Uncut, the forty values alone would take about 4 MB.
  EXPECT_LE(line->size(), kiv::logging::kMaxLogRecordBytes + 64);
  EXPECT_NE(line->find("\"k100\": \"nul\\x00bad\\xffwww"), std::string::npos) << line->substr(0, 200);
  EXPECT_NE(line->find("\u2026 (100008 bytes)\", \"k101\": \"vvv"), std::string::npos);
  EXPECT_EQ(line->find('\0'), std::string::npos);
}

TEST_F(PromptManagerTest, EachTypeGoesItsWay) {
  auto prompts = manager();
  prompts->showPrompt(22, {}, 1);                          // queued
  prompts->showPrompt(23, {{"reset_type", "SILENT"}}, 2);  // a window that answers itself
  prompts->showPrompt(44, {}, 3);                          // logged
  // Numbers that stand for no known type, one of them below zero: each must leave a log line and
  // reach neither queue nor window.
  for (const std::int32_t unknown : {11, 12, 18, 19, 27, 32, 33, 43, 55, -1}) {
    prompts->showPrompt(unknown, {}, 4);
    EXPECT_TRUE(has("Unknown prompt " + std::to_string(unknown))) << unknown;
  }
  prompts->showPrompt(1, {}, 5);  // its data is missing
  // Of the five request ids used, only 1 is queued: 2 went to a window, 3 and 4 only to the log,
  // and 5 lacked its name.
  EXPECT_EQ(prompts->promptQueue()->requestIds(), std::vector<std::int32_t>{1});
  EXPECT_EQ(windows->shown, (std::vector<Windows::Shown>{{23, 2, true}}));
  EXPECT_TRUE(has("STALE_OFFICE_FILE prompt received \u2014 NOP on Mac"));
  EXPECT_TRUE(has("Missing or invalid name"));
}

TEST_F(PromptManagerTest, ClosingAnyTypeButTheLoginCancelsTheQueuedPromptWithThatId) {
  auto prompts = manager();
  prompts->showPrompt(1, {{"name", "a"}, {"unique_item_id", "1"}}, 1);
  prompts->showPrompt(8, {}, 2);
  prompts->showPrompt(13, {}, 3);
  // Request 2 was shown as type 8 and is closed as 31, so only the id can have found it.
  prompts->closePrompt(31, 2);  // the type plays no part
  EXPECT_EQ(prompts->promptQueue()->requestIds(), (std::vector<std::int32_t>{1, 3}));
  EXPECT_TRUE(has("Canceling promptType=31"));
  // Requests 1 and 3 are still listed, so this takes the not-found branch and not the one for an
  // empty queue.
  prompts->closePrompt(8, 99);
  EXPECT_TRUE(has("Canceling prompt failed: could not find a prompt with requestID: 99"));
}

}  // namespace
}  // namespace kiv::ui
