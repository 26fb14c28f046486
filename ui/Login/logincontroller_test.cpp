/*
 * Drives the web view sign-in window through a fake web view and checks where credentials are
 * injected, how a bare user name and the scheme setting are treated, and which load failures
 * become an error view. A test begins with show(), which requests the window and runs the main
 * loop until a web view exists. It then feeds navigations or failures into the fake and reads the
 * outcome from its recorded scripts and requests, the log and the controller's state.
 */
#include "ui/Login/logincontroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/fakewebview.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using kiv::ui::test::runMainUntil;

constexpr char kBase[] = "https://127.0.0.1:8443";

struct SignInWindow : ::testing::Test {
  // Declared ahead of the controller, so it is constructed first and destroyed last, and the
  // controller's whole life falls inside it.
  kiv::test::ScopedHome home;
  std::shared_ptr<LoginController> controller = LoginController::create("26.1", {}, {});
  kiv::platform::kivlogger::LogRecorder log;

  SignInWindow() {
    controller->setClientProvider([] { return nullptr; });
  }
  // The destructor body runs before any member is destroyed, so the window closes while the log
  // recorder and the home still exist.
  ~SignInWindow() override { controller->closeForSyncApplication(); }
  bool wasLogged(const std::string& text) { return log.contains(text); }

  std::shared_ptr<kpui::FakeWebView> show(LoginRequest request) {
    controller->showWindowForRequest(request);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed wait the result is null, which is why the callers assert on
    // it.
    EXPECT_TRUE(runMainUntil([&] { return controller->webView() != nullptr; }));
    return controller->webView() ? kpui::FakeWebView::find(controller->webView()->number()) : nullptr;
  }

  static int injections(const kpui::FakeWebView& view) {
    int n = 0;
    for (const auto& script : view.evaluatedScripts()) {
      // rfind with position 0 can match only at the start, so this is a "starts with" test. The
      // prefix has to stay the same as the opening text of the controller's injection script, or
      // the count drops to 0.
      n += script.rfind("setTimeout(function() {\n    var username = ", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  // A page of the address loads and finishes.
  static void load(kpui::FakeWebView& view, const std::string& url) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
    ASSERT_EQ(view.navigate({url, kpui::FrameTarget::mainFrame}), kpui::NavigationPolicy::allow) << url;
    view.finishLoading();
  }
};

TEST_F(SignInWindow, CredentialsGoOnlyIntoTheSignInHostsHttpsPagesAtMostTwice) {
  // The quote, the backslash and the line feed each need escaping in a JavaScript literal, so a
  // password pasted in raw would break the script.
  const std::string password = "pa\"ss\\wo\nrd";
  auto view =
      show({.requestId = 7, .username = "alice@example.com", .password = password, .overrideURL = kBase});
  ASSERT_TRUE(view);
  ASSERT_TRUE(controller->autoLogin());
  // Not the sign-in service's own page: another host, plain http, another port, the page's frame
  // asking for something else.
  for (const char* elsewhere : {"https://idp.example.test/login", "http://127.0.0.1:8443/login",
                                "https://127.0.0.1:9443/login", "https://127.0.0.1.example.test/"}) {
    load(*view, elsewhere);
  }
  EXPECT_EQ(injections(*view), 0);
  EXPECT_TRUE(wasLogged("Not injecting credentials"));
  // Three matching pages against a limit of two: steps 0 and 1 are injected, and step 2 yields the
  // "Exceeded" log line while both counts stay at 2.
  for (int i = 0; i < 3; ++i) {
    load(*view, std::string(kBase) + "/login?step=" + std::to_string(i));
  }
  EXPECT_EQ(injections(*view), 2);
  EXPECT_EQ(controller->autoLogin()->autoLoginCount(), 2);
  EXPECT_TRUE(wasLogged("Exceeded auto login attempts - skipping password injection"));
  // The password is in the page's script only, never in the log.
  const auto& scripts = view->evaluatedScripts();
  const auto injected = std::find_if(scripts.rbegin(), scripts.rend(), [](const std::string& script) {
    return script.rfind("setTimeout(function() {\n    var username = ", 0) == 0;
  });
  // Fatal on purpose, since the next line dereferences the iterator.
  ASSERT_NE(injected, scripts.rend());
  EXPECT_NE(injected->find(*AutoLogin::javaScriptLiteral(password)), std::string::npos);
  EXPECT_FALSE(wasLogged("pa\"ss"));
}

TEST_F(SignInWindow, AUserNameAloneIsAHintAndSchemesFollowTheSetting) {
  auto view = show({.requestId = 8, .username = "bob", .overrideURL = "https://127.0.0.1"});
  ASSERT_TRUE(view);
  EXPECT_FALSE(controller->autoLogin());
  ASSERT_EQ(view->requests().size(), 1u);
  EXPECT_NE(view->requests()[0].url.find("&kiv_login=bob"), std::string::npos);
  EXPECT_EQ(view->requests()[0].url.rfind("https://127.0.0.1/api/oauth2/authorize?", 0), 0u);

  struct Case {
    const char* setting;  // nullptr: none
    const char* url;
    bool allowed;
  } cases[] = {
      {nullptr, "https://x.test/", true},    {nullptr, "DATA:text/plain,x", true},
      {nullptr, "zoommtg://x", false},       {"zoommtg,,slack", "zoommtg://x", true},
      {"zoommtg,,slack", "SLACK://x", true}, {" zoommtg", "zoommtg://x", false},
      {"ZOOMMTG", "zoommtg://x", false},     {"zoommtg", "http://x.test/", true},
  };
  const auto defaults = kp::UserDefaults::standard();
  ASSERT_TRUE(defaults);
  for (const auto& c : cases) {
    if (c.setting) {
      defaults->set("LoginUrlSchemes", kp::Value(c.setting));
    } else {
      defaults->remove("LoginUrlSchemes");
    }
    EXPECT_EQ(LoginController::isURLSchemeAllowed(c.url), c.allowed)
        << (c.setting ? c.setting : "-") << " " << c.url;
  }
  // The last case leaves "zoommtg" in the setting, which would allow the link that has to be
  // cancelled below.
  defaults->remove("LoginUrlSchemes");
  // A scheme nothing opens: cancelled, and the error view says so.
  EXPECT_EQ(view->navigate({"zoommtg://join", kpui::FrameTarget::mainFrame}), kpui::NavigationPolicy::cancel);
  // The error view arrives through the main loop, after navigate() has already returned its
  // answer.
  ASSERT_TRUE(runMainUntil([&] { return controller->errorController() != nullptr; }));
  EXPECT_EQ(controller->errorController()->underlyingError(), "An unsupported URL was provided.");
  EXPECT_FALSE(controller->webView());
}

TEST_F(SignInWindow, ACancelledLoadShowsNoErrorAndOtherFailuresDo) {
  auto view = show({.requestId = 9, .overrideURL = kBase});
  ASSERT_TRUE(view);
  view->failLoading({kpui::kURLErrorDomain, kpui::kURLErrorCancelled, "cancelled"}, true);
  view->failLoading({kpui::kWebKitErrorDomain, 102, "interrupted"}, false);
  EXPECT_FALSE(controller->errorController());
  view->failLoading(
      {kpui::kURLErrorDomain, kpui::kURLErrorNotConnectedToInternet, "The Internet is offline."}, true);
  // No wait here, unlike after a cancelled scheme: the error controller is expected as soon as
  // failLoading() returns.
  ASSERT_TRUE(controller->errorController());
  EXPECT_NE(controller->errorController()->underlyingErrorText().find("The Internet is offline."),
            std::string::npos);
  controller->errorController()->retry();
  ASSERT_TRUE(runMainUntil([&] { return controller->webView() != nullptr; }));
  EXPECT_FALSE(controller->errorController());
}

}  // namespace
}  // namespace kiv::ui
