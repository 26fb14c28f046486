#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/fakewebview.h"
#include "platform/ui/core/window.h"
#include "testing/support/testsupport.h"
#include "ui/AxCenter/axcentercallhandler.h"
#include "ui/AxCenter/axcentermanager.h"
#include "ui/VelmarFramework/velmarcontroller.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using velmar::VelmarControllerError;
using ErrorKind = VelmarControllerError::Kind;

void drainMain() {
  auto& loop = kpui::Application::shared().mainLoop();
  loop.perform([&loop] { loop.stop(); });
  loop.run();
}

// The product log's records while alive: "<level> <text>".
struct LogRecords {
  LogRecords() { velmar::XPlatformLog::configure(std::make_shared<KivXPlatformLogHandler>()); }
  bool has(const std::string& line) const {
    for (const auto& record : recorder.lines()) {
      if (std::to_string(record.level) + " " + record.text == line) {
        return true;
      }
    }
    return false;
  }
  kiv::platform::kivlogger::LogRecorder recorder;
};

TEST(AxCenterCallHandler, AnswersThePagesFunctionsAndFailsTheRest) {
  LogRecords log;
  std::string webappUrl = "https://app.kiv.test/";
  AxCenterCallHandler handler([&] { return webappUrl; });
  const struct {
    bool withReply;
    const char* function;
    nlohmann::json args;
    std::optional<ErrorKind> kind;  // nothing: succeeds
    std::string text;               // the error's, or the product log's line
  } cases[] = {
      {false, "log", {{"severity", "info"}, {"message", "hello"}}, std::nullopt, "2 [AxCenter] hello"},
      {false, "log", {{"severity", "warn"}, {"message", "careful"}}, std::nullopt, "3 [AxCenter] careful"},
      {false, "log", {{"severity", "error"}, {"message", "broken"}}, std::nullopt, "4 [AxCenter] broken"},
      {false, "log", {{"severity", "debug"}, {"message", "detail"}}, std::nullopt, "1 [AxCenter] detail"},
      {false,
       "log",
       {{"severity", "WARN"}, {"message", "m"}},
       ErrorKind::invalidFunctionArgument,
       "WARN is not a valid log severity"},
      {false,
       "log",
       {{"severity", "warning"}, {"message", "m"}},
       ErrorKind::invalidFunctionArgument,
       "warning is not a valid log severity"},
      {false,
       "log",
       {{"severity", "info"}, {"message", 7}},
       ErrorKind::invalidRequiredArguments,
       "log requires 'severity' and 'message' string arguments"},
      {false,
       "log",
       {{"message", "m"}},
       ErrorKind::invalidRequiredArguments,
       "log requires 'severity' and 'message' string arguments"},
      {false, "Log", nlohmann::json::object(), ErrorKind::invalidFunctionName, "Log is not a valid function"},
      {false, "getBaseHostDomain", nlohmann::json::object(), ErrorKind::invalidFunctionName,
       "getBaseHostDomain is not a valid function"},
      {true,
       "getAuthToken",
       {{"scope", "all"}},
       ErrorKind::serializationFailed,
       "Failed to retrieve auth token"},
      {true, "log", nlohmann::json::object(), ErrorKind::invalidFunctionName, "log is not a valid function"},
  };
  for (const auto& c : cases) {
    try {
      if (c.withReply) {
        handler.handleFunctionCallWithResponse(c.function, c.args);
      } else {
        handler.handleFunctionCall(c.function, c.args);
      }
      EXPECT_FALSE(c.kind) << c.function << " " << c.args;
      EXPECT_TRUE(log.has(c.text)) << c.text;
    } catch (const VelmarControllerError& e) {
      ASSERT_TRUE(c.kind) << c.function << " " << c.args << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.kind) << c.text;
      EXPECT_EQ(e.what(), c.text);
    }
  }

  // The whole address, whatever the arguments; an empty one is an error, never an empty answer.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"x", {1, 2}}}}) {
    EXPECT_EQ(handler.handleFunctionCallWithResponse("getBaseHostDomain", args),
              (nlohmann::json{{"baseHostDomain", "https://app.kiv.test/"}}));
  }
  EXPECT_TRUE(log.has("2 [AxCenter] getBaseHostDomain() -> {baseHostDomain: https://app.kiv.test/}"));
  webappUrl.clear();
  try {
    handler.handleFunctionCallWithResponse("getBaseHostDomain", {});
    ADD_FAILURE() << "an empty address was answered";
  } catch (const VelmarControllerError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalidRequiredArguments);
    EXPECT_STREQ(e.what(), "getBaseHostDomain requires a non-empty web app URL from Kiv");
  }
}

TEST(AxCenterCallHandler, LogHandlerPutsTheTagBeforeTheMessageOnlyWhenThereIsOne) {
  LogRecords log;
  KivXPlatformLogHandler handler;
  handler.log(velmar::XPlatformLogLevel::warning, "tagged", "Tag", "f.cpp", 3, "fn");
  handler.log(velmar::XPlatformLogLevel::error, "untagged", "", "f.cpp", 4, "fn");
  EXPECT_TRUE(log.has("3 [Tag] tagged"));
  EXPECT_TRUE(log.has("4 untagged"));
}

struct AxCenterManagerTest : ::testing::Test {
  kiv::test::ScopedHome home;
  kiv::test::TempDir bundle;
  kiv::test::ScopedEnv mainBundle{"KIV_MAIN_BUNDLE", bundle.path().string()};
  std::filesystem::path app = bundle.path() / "Contents/Resources" / kAxCenterResourcePath;
  LogRecords log;

  void SetUp() override {
    std::filesystem::create_directories(app);
    std::ofstream(app / "index.html") << "<html></html>";
  }

  static std::shared_ptr<kpui::FakeWebView> viewOf(
      const std::shared_ptr<AxCenterWindowController>& controller) {
    return kpui::FakeWebView::find(controller->controller()->getWebView()->number());
  }
};

TEST_F(AxCenterManagerTest, OpensOneWindowPerRequestShownOnceThePageHasLoaded) {
  auto manager = std::make_shared<AXCenterManager>(std::weak_ptr<SyncAppLink>());
  manager->showAxCenterWindow("  ??a=1&b=2 ");
  manager->showAxCenterWindow("  ??a=1&b=2 ");  // the same query: a second window
  ASSERT_EQ(manager->activeWindowCount(), 2u);
  std::vector<std::shared_ptr<kpui::Window>> windows;
  for (const auto& window : kpui::Application::shared().windows()) {
    EXPECT_NE(window->identifier(), "AxCenterWindow");  // nothing shown before the page loaded
  }
  drainMain();
  for (const auto& window : kpui::Application::shared().windows()) {
    if (window->identifier() == "AxCenterWindow") {
      windows.push_back(window);
    }
  }
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(kpui::Application::shared().isActive());
  const auto first = manager->windowController(windows[0].get());
  const auto second = manager->windowController(windows[1].get());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  const auto shown = windows[0]->toJson();
  EXPECT_EQ(shown["title"], "AX Center");
  EXPECT_EQ(shown["contentSize"], nlohmann::json({800, 572}));
  EXPECT_EQ(shown["styleMask"], kpui::Window::kTitled | kpui::Window::kClosable |
                                    kpui::Window::kMiniaturizable | kpui::Window::kResizable);
  EXPECT_TRUE(shown["centered"]);
  EXPECT_EQ(shown["content"]["kind"], "Web");
  EXPECT_EQ(shown["content"]["id"], "AxCenterWebView");
  EXPECT_EQ(viewOf(first)->requests().at(0).url, "kivdrivexplat://localhost/?a=1&b=2");

  // Closing the first drops only its entry; the second still answers its page.
  windows[0]->close();
  EXPECT_TRUE(log.has("2 AX Center window will close"));
  EXPECT_EQ(manager->activeWindowCount(), 1u);
  EXPECT_EQ(manager->windowController(windows[0].get()), nullptr);
  std::optional<kpui::ScriptReply> reply;
  viewOf(second)->postMessage({velmar::kNativeBridgeWithReturn, R"({"functionName":"getAuthToken"})",
                               "kivdrivexplat://localhost/", true},
                              [&](const kpui::ScriptReply& r) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "Failed to retrieve auth token");
  windows[1]->close();
  EXPECT_EQ(manager->activeWindowCount(), 0u);
}

TEST_F(AxCenterManagerTest, NeverShowsAWindowWhoseEntryCannotBeServed) {
  std::filesystem::remove(app / "index.html");
  std::ofstream(app / "index.html.json") << "{}";
  auto manager = std::make_shared<AXCenterManager>(std::weak_ptr<SyncAppLink>());
  manager->showAxCenterWindow("q=1");
  drainMain();
  EXPECT_EQ(manager->activeWindowCount(), 1u);
  for (const auto& window : kpui::Application::shared().windows()) {
    EXPECT_NE(window->identifier(), "AxCenterWindow");
  }
  EXPECT_TRUE(
      log.has("4 [AxCenter] Resource not found in bundle: x-platform-artifacts/ai-center/index.html"));
}

TEST_F(AxCenterManagerTest, ReleasingTheManagerCancelsTheCloseWatchers) {
  auto manager = std::make_shared<AXCenterManager>(std::weak_ptr<SyncAppLink>());
  auto window = manager->createWindowController("q");
  ASSERT_TRUE(window);
  window->show();
  manager.reset();
  window->close();  // nothing is left to tell
  EXPECT_FALSE(log.has("2 AX Center window will close"));
}

}  // namespace
}  // namespace kiv::ui
