/*
 * Drives a controller through a fake web view and checks what reaches the call handler, the page,
 * the log and the browser. The fixture builds the controller, runs setupHandler and looks up the
 * fake behind its view; post then plays the page's side of the bridge. Loads finish on the main
 * loop, so tests that count finished navigations call drainMain first. Most cases are table rows,
 * and the shared recorder is cleared before each bridge row so that the calls belong to that row
 * alone.
 */
#include "ui/VelmarFramework/velmarcontroller.h"

#include <gtest/gtest.h>

#include "platform/ui/core/application.h"
#include "platform/ui/core/fakewebview.h"
#include "platform/ui/core/workspace.h"
#include "ui/VelmarFramework/velmartestsupport.h"

namespace kiv::ui::velmar {
namespace {

namespace kpui = kiv::platform::ui;
using test::RecordingLogHandler;
using test::WebAppBundle;

// Queues a stop and runs the loop until it gets there, which gives work queued earlier its turn.
// Without the queued stop, run would have nothing here to end it.
void drainMain() {
  auto& loop = kpui::Application::shared().mainLoop();
  loop.perform([&loop] { loop.stop(); });
  loop.run();
}

// Records the calls; "fail" throws, "object" answers an object, anything else answers nothing.
struct RecordingCallHandler : VelmarCallHandler {
  // One line per call in order of arrival, with the bridge kind, the name and the compact
  // arguments, such as "plain log {"severity":"info"}".
  std::vector<std::string> calls;
  void handleFunctionCall(const std::string& name, const nlohmann::json& args) override {
    // Recorded before the throw, so a failing call still shows that it reached the handler.
    calls.push_back("plain " + name + " " + args.dump());
    if (name == "fail") {
      throw VelmarControllerError(VelmarControllerError::Kind::invalidFunctionName,
                                  "fail is not a valid function");
    }
  }
  std::optional<nlohmann::json> handleFunctionCallWithResponse(const std::string& name,
                                                               const nlohmann::json& args) override {
    calls.push_back("reply " + name + " " + args.dump());
    if (name == "fail") {
      throw VelmarControllerError(VelmarControllerError::Kind::serializationFailed,
                                  "Failed to retrieve auth token");
    }
    if (name == "object") {
      // The inner braces form a key and value pair, so the library builds an object here and not
      // an array.
      return nlohmann::json{{"baseHostDomain", "https://app.kiv.test/"}};
    }
    return std::nullopt;
  }
};

// Members are built from top to bottom and destroyed in reverse: the log handler, home and bundle
// are in place before the controller is made and outlast it.
struct VelmarControllerTest : ::testing::Test {
  RecordingLogHandler& log = RecordingLogHandler::installed();
  kiv::test::ScopedHome home;
  WebAppBundle fixture;
  std::shared_ptr<RecordingCallHandler> calls = std::make_shared<RecordingCallHandler>();
  // The query has blanks and two question marks on purpose; the load test expects it back as
  // "?a=1&b=2".
  std::shared_ptr<VelmarController> controller =
      std::make_shared<VelmarController>(calls, "app", "  ??a=1&b=2 ", "Tag");
  std::shared_ptr<kpui::FakeWebView> view;

  void SetUp() override {
    // Also creates the view, which the next line looks up by its number to get at the fake's own
    // functions.
    controller->setupHandler();
    view = kpui::FakeWebView::find(controller->getWebView()->number());
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use view
    // without a null check.
    ASSERT_TRUE(view);
  }

  // Posts the body from the page; the reply of a post with reply.
  std::optional<kpui::ScriptReply> post(
      const char* bridge, const std::string& body,
      std::optional<std::string> frame = "kivdrivexplat://localhost/?a=1&b=2", bool mainFrame = true) {
    // Stays empty if the bridge does not answer. Capturing this local by reference works because
    // the controller replies before its handler returns, not at some later time.
    std::optional<kpui::ScriptReply> reply;
    EXPECT_TRUE(view->postMessage(kpui::ScriptMessage{bridge, body, frame, mainFrame},
                                  [&](const kpui::ScriptReply& r) { reply = r; }));
    return reply;
  }
};

TEST_F(VelmarControllerTest, LoadsTheEntryFromTheBundleAndTellsEachFinishedNavigation) {
  EXPECT_EQ(view->messageHandlerNames(),
            (std::vector<std::string>{"NativeBridge", "NativeBridgeWithReturn"}));
  EXPECT_EQ(view->schemes(), std::vector<std::string>{"kivdrivexplat"});
  EXPECT_TRUE(view->configuration().nonPersistentDataStore);
  EXPECT_TRUE(log.has(XPlatformLogLevel::info, "VelmarController initialized with resourcePath: app"));
  int finished = 0;
  controller->onNavigationFinished = [&] { ++finished; };
  controller->loadTarget();
  ASSERT_EQ(view->requests().size(), 1u);
  EXPECT_EQ(view->requests()[0].url, "kivdrivexplat://localhost/?a=1&b=2");
  EXPECT_EQ(view->requests()[0].timeoutSeconds, 60);
  EXPECT_EQ(finished, 0);  // never inside the load
  drainMain();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(view->schemeRequests(), std::vector<std::string>{"kivdrivexplat://localhost/?a=1&b=2"});
  // Reports a finish without a new load, so the count of 2 shows that the callback stays installed
  // and is not used up by its first call.
  view->finishLoading();
  EXPECT_EQ(finished, 2);

  // An entry that cannot be served never finishes.
  std::filesystem::remove(fixture.app / "index.html");
  controller->loadTarget();
  drainMain();
  EXPECT_EQ(finished, 2);
}

TEST_F(VelmarControllerTest, DispatchesBridgeCallsAndSettlesEveryReply) {
  // The result column counts for the bridge with a reply alone; plain rows leave it empty and are
  // checked for having no reply. The rows with "text" or [1] as args expect {}, since arguments
  // that are no object are replaced by an empty one.
  const struct {
    const char* bridge;
    const char* body;
    const char* call;  // empty: the handler is not called
    std::string result;
    std::optional<std::string> error;
  } cases[] = {
      {kNativeBridge, R"({"functionName":"log","args":{"severity":"info"},"extra":1})",
       R"(plain log {"severity":"info"})", "", std::nullopt},
      {kNativeBridge, R"({"functionName":"log","args":"text"})", "plain log {}", "", std::nullopt},
      {kNativeBridge, R"({"functionName":"fail"})", "plain fail {}", "", std::nullopt},
      {kNativeBridge, R"([1,2])", "", "", std::nullopt},
      {kNativeBridge, R"({"args":{}})", "", "", std::nullopt},
      {kNativeBridgeWithReturn, R"({"functionName":"object","args":[1]})", "reply object {}",
       R"({"baseHostDomain":"https://app.kiv.test/"})", std::nullopt},
      {kNativeBridgeWithReturn, R"({"functionName":"nothing"})", "reply nothing {}", "null", std::nullopt},
      {kNativeBridgeWithReturn, R"({"functionName":"fail"})", "reply fail {}", "null",
       "Failed to retrieve auth token"},
      {kNativeBridgeWithReturn, R"("text")", "", "null", "Message body must be an object"},
      {kNativeBridgeWithReturn, R"({"functionName":""})", "", "null", "Missing or empty functionName"},
      {kNativeBridgeWithReturn, R"({"functionName":7})", "", "null", "Missing or empty functionName"},
  };
  for (const auto& c : cases) {
    calls->calls.clear();
    const auto reply = post(c.bridge, c.body);
    // Looks at the first character of the expected call: an empty string gives the terminating
    // zero, which selects the empty list.
    EXPECT_EQ(calls->calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.body;
    if (std::string(c.bridge) == kNativeBridge) {
      EXPECT_FALSE(reply) << c.body;
      continue;
    }
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->result, c.result) << c.body;
    EXPECT_EQ(reply->error, c.error) << c.body;
  }
  // The plain bridge has no reply to carry an error, so the log is where its failure can be seen.
  EXPECT_TRUE(log.has(XPlatformLogLevel::error, "Native function fail failed: fail is not a valid function"));
  EXPECT_TRUE(log.has(XPlatformLogLevel::error, "Message body must be an object"));

  // Without a call handler: nothing is called and the promise resolves with null.
  controller->callHandler = nullptr;
  // Uses a name that normally answers an object, so the null below must come from the missing
  // handler.
  const auto reply = post(kNativeBridgeWithReturn, R"({"functionName":"object"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, "null");
  EXPECT_FALSE(reply->error);
}

// Each refused row breaks one condition: a sub-frame, another scheme, a longer host name, a user,
// a port or no address at all. The first two rows show that the path and the letter case do not
// matter.
TEST_F(VelmarControllerTest, AcceptsCallsOnlyFromTheApplicationsPageInTheMainFrame) {
  const struct {
    std::optional<std::string> frame;
    bool mainFrame;
    bool accepted;
  } cases[] = {
      {"kivdrivexplat://localhost/docs/index.html", true, true},
      {"KIVDRIVEXPLAT://LOCALHOST/", true, true},
      {"kivdrivexplat://localhost/", false, false},
      {"https://evil.example/", true, false},
      {"kivdrivexplat://localhost.evil/", true, false},
      {"kivdrivexplat://user@localhost/", true, false},
      {"kivdrivexplat://localhost:8080/", true, false},
      {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    calls->calls.clear();
    EXPECT_FALSE(post(kNativeBridge, R"({"functionName":"log"})", c.frame, c.mainFrame));
    // "object" succeeds in the recorder, so an error in this reply can come from the refusal but
    // not from the handler.
    const auto reply = post(kNativeBridgeWithReturn, R"({"functionName":"object"})", c.frame, c.mainFrame);
    ASSERT_TRUE(reply);  // settled either way
    // An accepted row is posted once on each bridge, hence 2 calls; a refused one must leave the
    // recorder at 0.
    EXPECT_EQ(calls->calls.size(), c.accepted ? 2u : 0u) << c.frame.value_or("<nil>");
    EXPECT_EQ(reply->error.has_value(), !c.accepted) << c.frame.value_or("<nil>");
  }
}

// Covers the outcomes of the policy: allowed in place, cancelled and handed to the browser, or
// cancelled outright. The http row shows that an unencrypted link is not passed on.
TEST_F(VelmarControllerTest, KeepsTheMainFrameOnTheApplicationAndSendsWebLinksToTheBrowser) {
  using kpui::FrameTarget;
  using kpui::NavigationPolicy;
  const struct {
    const char* url;
    FrameTarget target;
    NavigationPolicy policy;
    bool browser;
  } cases[] = {
      {"kivdrivexplat://localhost/docs/", FrameTarget::mainFrame, NavigationPolicy::allow, false},
      {"https://help.kiv.test/ax", FrameTarget::mainFrame, NavigationPolicy::cancel, true},
      {"https://help.kiv.test/new", FrameTarget::newWindow, NavigationPolicy::cancel, true},
      {"http://plain.kiv.test/", FrameTarget::mainFrame, NavigationPolicy::cancel, false},
      {"file:///etc/passwd", FrameTarget::mainFrame, NavigationPolicy::cancel, false},
      {"kivdrivexplat://localhost/", FrameTarget::newWindow, NavigationPolicy::cancel, false},
      {"https://embed.kiv.test/frame", FrameTarget::subFrame, NavigationPolicy::allow, false},
  };
  // Filled in row order by the two rows marked for the browser.
  std::vector<nlohmann::json> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(view->navigate({c.url, c.target}), c.policy) << c.url;
    if (c.browser) {
      expected.push_back({{"op", "openURL"}, {"url", c.url}, {"opened", true}});
    }
  }
  // Comparing the whole list also proves that no other row opened anything, such as the embedded
  // https frame, which is allowed to load in place.
  EXPECT_EQ(kpui::Workspace::records(), expected);
}

TEST(XPlatformLog, KeepsTheFirstHandlerInstalled) {
  // Has to come before configure below, so that a first handler exists when the second one is
  // offered, even if this test runs alone.
  auto& first = RecordingLogHandler::installed();
  struct Other : XPlatformLogHandler {
    int lines = 0;
    void log(XPlatformLogLevel, std::string_view, std::string_view, std::string_view, std::int32_t,
             std::string_view) override {
      ++lines;
    }
  };
  auto other = std::make_shared<Other>();
  XPlatformLog::configure(other);
  XPlatLogWarn("after a second handler", "T");
  // Zero lines here and the text in the first recorder together show that the second configure
  // changed nothing, not merely that the warning got lost.
  EXPECT_EQ(other->lines, 0);
  EXPECT_TRUE(first.has(XPlatformLogLevel::warning, "after a second handler"));
}

}  // namespace
}  // namespace kiv::ui::velmar
