/*
 * Tests the share page's address rules, request building and failure classes directly on
 * ShareWebView, then whole dialogs through ShareController. The dialog tests share a fixture that
 * joins a fake sync application and a real connection over one path, while a fake web view stands
 * in for the page. A test opens a dialog, plays the page's part by posting messages, responses or
 * navigations, and runs the main loop until the effect shows in the windows, the pasteboard or the
 * requests the fake recorded. Where nothing may happen, the loop runs for a fixed time before the
 * check.
 */
#include "ui/Share/sharecontroller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/fakewebview.h"
#include "platform/ui/core/pasteboard.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Views/loginuseragent.h"

namespace kpui = kiv::platform::ui;
using kiv::ui::ShareController;
using kiv::ui::ShareRequest;
using kiv::ui::ShareWebView;

namespace {

// Sixteen characters long, which is the length the cookie log line is expected to give in place of
// the value.
constexpr char kToken[] = "secret-token-123";
constexpr char kSharePage[] = "https://www.kiv.com/app-api/end-user-web/kiv-drive-content-sharing";

using kiv::ui::test::runMainUntil;

// Runs the main loop for a while: time for something that must not happen to show.
void runMainFor(std::chrono::milliseconds duration) {
  // The one-shot timer stops the loop from inside, which is what makes run() return.
  auto& loop = kpui::Application::shared().mainLoop();
  loop.addTimer(duration, false, [&loop] { loop.stop(); });
  loop.run();
}

// Lists visible windows only, so a closed dialog drops out even if the application or a test still
// holds its window.
std::vector<std::shared_ptr<kpui::Window>> shareWindows() {
  std::vector<std::shared_ptr<kpui::Window>> list;
  for (const auto& window : kpui::Application::shared().windows()) {
    if (window->identifier() == "ShareWindow" && window->isVisible()) {
      list.push_back(window);
    }
  }
  return list;
}

// Members are initialised in the order they are declared, and that order matters: path needs home,
// and both sync and client need path. They are destroyed in reverse, so the controller goes before
// the client that its provider reads through this fixture.
struct ShareDialog : ::testing::Test {
  kiv::test::ScopedHome home;
  std::string path = (home.home() / "sync").string();
  kiv::ui::test::FakeSyncApp sync{path};
  std::shared_ptr<kiv::ui::UIToSyncConnection> client = std::make_shared<kiv::ui::UIToSyncConnection>(path);
  std::shared_ptr<ShareController> controller = ShareController::create("26.1");

  kiv::platform::kivlogger::LogRecorder log;

  ShareDialog() {
    // The page and its cookies are on the web application that the controller's own link names.
    sync.handler().setWebappUrl("https://share.kiv.test/");
    controller->setClientProvider([this] { return client; });
  }
  std::vector<std::string> logTexts() { return log.texts(); }
  // The application object is shared between tests, so a dialog left open would be counted by the
  // next one. This body runs before the members are destroyed, while the controller can still
  // handle the close.
  ~ShareDialog() override {
    for (const auto& window : shareWindows()) {
      window->close();
    }
  }

  // The default lifetime of 3600 seconds keeps the expiry timer from firing during a test; tests
  // of expiry pass their own value.
  static ShareRequest request(std::string id, std::string action = "copy", std::int32_t expiry = 3600) {
    return {7, std::move(id), "file", std::move(action), kToken, expiry, std::nullopt};
  }
  // Opens the dialog and waits until its page has been asked for.
  std::shared_ptr<kpui::FakeWebView> open(const ShareRequest& r) {
    controller->showShareWindow(r, {});
    std::shared_ptr<kpui::FakeWebView> view;
    // Showing a new request closes the old dialog first, so the view found here is the new one. A
    // timeout only records a failure and may return null, which is why callers assert the result
    // before using it.
    EXPECT_TRUE(runMainUntil([&] {
      view = std::dynamic_pointer_cast<kpui::FakeWebView>(controller->webView());
      return view && !view->requests().empty();
    }));
    return view;
  }
  // Keeps only the two kinds of call that the share dialog sends, so that other traffic recorded
  // by the fake does not disturb exact comparisons.
  std::vector<std::string> reports() {
    std::vector<std::string> list;
    for (const auto& line : sync.handler().requests()) {
      if (line.starts_with("reportShareDialogFailure") || line.starts_with("emailSharedLink")) {
        list.push_back(line);
      }
    }
    return list;
  }
};

}  // namespace

TEST(ShareWebView, DecidesTrustedOriginsAndAllowedAddressesByOneTable) {
  ShareWebView::Coordinator coordinator;
  coordinator.trustedMessageSourceUrl = std::string(kSharePage) + "?item_id=1&item_type=file&action=copy";
  const struct {
    std::optional<std::string> url;
    bool trusted;
    bool allowed;
  } cases[] = {
      {std::nullopt, false, false},
      {"https://www.kiv.com/other/page?x=1", true, true},
      {"https://www.kiv.com:8443/", true, true},  // ports are not compared
      {"http://www.kiv.com/", false, false},
      {"https://WWW.KIV.COM/", false, false},  // exact comparison
      {"https://kiv.com/s/abc", false, true},
      {"https://links.kiv.app/s/abc", false, true},
      {"https://cdn.kivusercontent.com/f", false, true},
      {"mailto:someone@example.com", false, true},
      {"https://evilkiv.com/", false, false},
      {"https://kiv.com.evil.test/", false, false},
      {"https://kiv.com@evil.test/", false, false},
      {"https://www.kiv.com.evil.test/", false, false},
      {"ftp://kiv.com/file", false, false},
      {"javascript:alert(1)", false, false},
      {"relative/path", false, false},
      {"https://", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.url.value_or("<none>");
    EXPECT_EQ(coordinator.isFromTrustedOrigin(c.url), c.trusted) << name;
    // isAllowedUrl takes a plain string, so the row without an address is tried on the origin
    // check only.
    if (c.url) {
      EXPECT_EQ(ShareWebView::Coordinator::isAllowedUrl(*c.url), c.allowed) << name;
    }
  }
}

// In the second case '&' becomes %26 and '=' becomes %3D, so the action stays one value. In the
// third the space becomes %20, the slash %2F, and the letter ü its two UTF-8 bytes, %C3%BC. An
// empty action still leaves its key in the address.
TEST(ShareWebView, BuildsThePageAddressWithEncodedValuesInOrder) {
  ShareWebView view;
  view.webAppDomain = "www.kiv.com";
  view.webAppKivDriveContentSharingPath = "/app-api/end-user-web/kiv-drive-content-sharing";
  const struct {
    std::string id, type, action, query;
  } cases[] = {
      {"12345", "file", "copy", "item_id=12345&item_type=file&action=copy"},
      // A value cannot add or replace a query item of the address.
      {"1", "file", "copy&item_id=X", "item_id=1&item_type=file&action=copy%26item_id%3DX"},
      {"a b/ü", "folder", "", "item_id=a%20b%2F%C3%BC&item_type=folder&action="},
  };
  for (const auto& c : cases) {
    view.itemId = c.id;
    view.itemType = c.type;
    view.action = c.action;
    EXPECT_EQ(view.getUrl(), std::string(kSharePage) + "?" + c.query);
  }
  // A domain that is empty, or that would bring in a path, a user part or a space, yields no
  // address at all.
  for (const std::string domain : {"", "evil.test/x?", "a@evil.test", "bad host"}) {
    view.webAppDomain = domain;
    EXPECT_EQ(view.getUrl(), std::nullopt) << domain;
  }
  // Pins the size of the table, so adding or removing an entry means changing this number too.
  EXPECT_EQ(ShareWebView::appVersions.size(), 37u);

  view.languageCode = "de-DE";
  // With an empty token the header is left out altogether rather than sent as a bare "Bearer".
  view.token = "";
  auto request = view.buildRequest("https://www.kiv.com/");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("Accept-Language"), "de-DE");
  view.token = "t";
  request = view.buildRequest("https://www.kiv.com/");
  EXPECT_EQ(request.header("Authorization"), "Bearer t");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.timeoutSeconds, 60);
  EXPECT_TRUE(request.ignoreCaches);
}

// Domain, code and the coordinator's own cancel flag decide together. Code 102 is no failure only
// when the flag is set, and the flag does not excuse 101. Code -1009 means no network in the URL
// domain but is a server error in another domain.
TEST(ShareWebView, ClassifiesLoadFailures) {
  const struct {
    bool cancelledByPolicy;
    const char* domain;
    std::int64_t code;
    std::optional<kiv::ui::ShareFailureReason> reason;
  } cases[] = {
      {true, kpui::kWebKitErrorDomain, 102, std::nullopt},
      {false, kpui::kWebKitErrorDomain, 102, kiv::uiipc::ShareFailureReason::SERVER_ERROR},
      {true, kpui::kWebKitErrorDomain, 101, kiv::uiipc::ShareFailureReason::SERVER_ERROR},
      {false, kpui::kURLErrorDomain, -1009, kiv::uiipc::ShareFailureReason::NETWORK_UNAVAILABLE},
      {false, kpui::kURLErrorDomain, -1005, kiv::uiipc::ShareFailureReason::NETWORK_UNAVAILABLE},
      {false, kpui::kURLErrorDomain, -999, std::nullopt},
      {false, kpui::kURLErrorDomain, -1001, kiv::uiipc::ShareFailureReason::SERVER_ERROR},
      {false, "OtherDomain", -1009, kiv::uiipc::ShareFailureReason::SERVER_ERROR},
  };
  for (const auto& c : cases) {
    // A new coordinator for each row keeps the cancel flag of one case from reaching the next.
    ShareWebView::Coordinator coordinator;
    coordinator.didCancelNavigationByPolicy = c.cancelledByPolicy;
    EXPECT_EQ(coordinator.getFailureReason({c.domain, c.code, ""}), c.reason) << c.domain << " " << c.code;
  }
}

// Follows one dialog from its first request to its replacement by a second, checking the window,
// the request, the cookies and the scripts on the way.
TEST_F(ShareDialog, RequestsThePageWithTheTokenCookiesAndScriptsInOneWindow) {
  auto view = open(request("12345"));
  ASSERT_TRUE(view);
  ASSERT_EQ(shareWindows().size(), 1u);
  const auto window = shareWindows()[0];
  EXPECT_EQ(window->title(), "Kiv");
  EXPECT_EQ(window->styleMask() & (kpui::Window::kResizable | kpui::Window::kMiniaturizable), 0u);
  EXPECT_TRUE(window->isCentered());
  const auto tree = window->toJson();
  EXPECT_EQ(tree["contentSize"], nlohmann::json({480, 600}));
  EXPECT_EQ(tree["content"]["children"][0]["kind"], "Web");
  // The cover must still be there: the fake page does not finish until finishLoading is called
  // further down.
  EXPECT_EQ(tree["content"]["children"][1]["id"], "ShareLoadingCover");

  const auto& page = view->requests().at(0);
  // The host comes from the address set in the fixture, which shows that the controller asked its
  // own client and did not use the default.
  EXPECT_EQ(page.url,
            "https://share.kiv.test/app-api/end-user-web/"
            "kiv-drive-content-sharing?item_id=12345&item_type=file&action=copy");
  EXPECT_EQ(page.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(page.header("Accept-Language"), "en-US");
  // The version given to create() in the fixture ends up at the end of the user agent.
  EXPECT_EQ(view->customUserAgent(), std::string(kpui::kFakeUserAgent) + " KivDrive/26.1");
  EXPECT_TRUE(view->configuration().nonPersistentDataStore);
  EXPECT_FALSE(view->configuration().developerExtrasEnabled);
  ASSERT_EQ(view->cookies().size(), 3u);
  EXPECT_EQ(view->cookies()[0].name, "dz");
  EXPECT_EQ(view->cookies()[0].value, kToken);
  EXPECT_EQ(view->cookies()[1].name, "locale");
  EXPECT_EQ(view->cookies()[2].name, "app_versions");
  // The JSON value is only partly encoded: braces and quotes are escaped, while the colon stays as
  // it is.
  EXPECT_EQ(view->cookies()[2].value, "%7B%22kiv_drive_content_sharing%22:%221.0.0%22%7D");
  for (const auto& cookie : view->cookies()) {
    EXPECT_EQ(cookie.domain, "share.kiv.test");
    EXPECT_TRUE(cookie.secure && cookie.httpOnly);
    EXPECT_EQ(cookie.sameSite, "Strict");
  }
  // The action here is "copy", which brings in the copyToClipboard handler. The second dialog
  // below uses "Copy" and lacks that handler, so the comparison is case-sensitive.
  EXPECT_EQ(view->messageHandlerNames(),
            (std::vector<std::string>{"windowClose", "copyToClipboard", "onUSMError", "sendUSMMetric",
                                      "emailSharedLink"}));
  for (const auto& item : view->contextMenu()) {
    EXPECT_NE(item, kpui::kMenuItemReload);
  }

  view->finishLoading();
  // One child left means that the cover has gone and only the web view remains.
  EXPECT_TRUE(runMainUntil([&] { return shareWindows()[0]->toJson()["content"]["children"].size() == 1; }));

  // A second prompt closes the first dialog before its own opens.
  auto second = open(request("777", "Copy"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->number(), view->number());
  EXPECT_EQ(shareWindows().size(), 1u);
  // The first window is still held by this test, so it can be seen to be hidden and not merely
  // missing from the list.
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(second->messageHandlerNames(),
            (std::vector<std::string>{"windowClose", "onUSMError", "sendUSMMetric", "emailSharedLink"}));

  const auto texts = logTexts();
  for (const auto& text : texts) {
    // Covers everything logged for both dialogs, as both requests carry the same token.
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Setting cookie dz (16 chars) for domain share.kiv.test"),
            texts.end());
}

TEST_F(ShareDialog, AnHttpErrorReportsOnceAndClosesAndTheTokenGoesWithTheWindow) {
  auto view = open(request("12345", "copy"));
  ASSERT_TRUE(view);
  // 399 is let through and 404 is cancelled; the cancelled response is what starts the report and
  // the close.
  EXPECT_EQ(view->respond(399), kpui::NavigationPolicy::allow);
  EXPECT_EQ(view->respond(404), kpui::NavigationPolicy::cancel);
  view->failLoading({kpui::kURLErrorDomain, -1009, "offline"}, false);  // suppressed: one report only
  ASSERT_TRUE(runMainUntil([&] { return shareWindows().empty(); }));
  // Waited for separately, because the window's closing does not show that the report has reached
  // the fake.
  EXPECT_TRUE(runMainUntil([&] { return !reports().empty(); }));
  // The fields are the item id, item type 0 for a file, file system 1, the failure reason and the
  // action.
  EXPECT_EQ(reports(), (std::vector<std::string>{"reportShareDialogFailure 12345 0 1 0 copy"}));
  EXPECT_EQ(controller->webView(), nullptr);
  // The request outlives its dialog with the id intact; only the token is emptied.
  ASSERT_TRUE(controller->shareRequest());
  EXPECT_EQ(controller->shareRequest()->uniqueItemId, "12345");
  EXPECT_EQ(controller->shareRequest()->token, "");
}

TEST_F(ShareDialog, ClosesWhenTheTokenExpiresOrThePageAsks) {
  // The dialog opens once the user agent is known; the timer then closes it at once.
  for (const std::int32_t expiry : {0, -5}) {
    controller->showShareWindow(request("1", "copy", expiry), {});
    // On the first pass the list of windows is also empty before the dialog has opened, so the
    // wait asks for a known user agent as well.
    EXPECT_TRUE(
        runMainUntil([&] { return kiv::ui::LoginUserAgent::defaultUserAgent && shareWindows().empty(); }));
    EXPECT_EQ(controller->windowController(), nullptr);
  }

  auto view = open(request("3"));
  ASSERT_TRUE(view);
  // A message from a frame of another origin is dropped.
  view->postMessage({"windowClose", "null", "https://evil.test/", true});
  runMainFor(std::chrono::milliseconds(100));
  EXPECT_EQ(shareWindows().size(), 1u);
  // The same message as above, now sent from the page's own address, so the origin alone makes the
  // difference.
  view->postMessage({"windowClose", "null", view->url(), true});
  EXPECT_TRUE(runMainUntil([&] { return shareWindows().empty(); }));

  // The user closes the window: the dialog ends without a report and its token goes with it.
  ASSERT_TRUE(open(request("4")));
  ASSERT_EQ(shareWindows().size(), 1u);
  shareWindows()[0]->close();
  // Checked without running the loop in between: the close handler has done its work by the time
  // close() returns.
  EXPECT_EQ(controller->windowController(), nullptr);
  EXPECT_EQ(controller->webView(), nullptr);
  EXPECT_EQ(controller->shareRequest()->uniqueItemId, "4");
  EXPECT_EQ(controller->shareRequest()->token, "");
  runMainFor(std::chrono::milliseconds(50));
  // Covers the whole test: neither expiry, nor the page's request to close, nor the user's closing
  // counts as a failure.
  EXPECT_TRUE(reports().empty());
}

// Each body is JSON text, so 42 is a number and not a string and copies nothing. The http link
// fails on its scheme although its host is accepted under https.
TEST_F(ShareDialog, PageMessagesCopyAllowedLinksOpenAllowedWindowsAndEmailWhileTheDialogStays) {
  auto view = open(request("12345"));
  ASSERT_TRUE(view);
  const auto page = view->url();
  auto& pasteboard = kpui::Pasteboard::general();
  const struct {
    std::string body;
    std::optional<std::string> copied;
  } copies[] = {
      {R"("https://links.kiv.app/s/abc")", "https://links.kiv.app/s/abc"},
      {R"("http://links.kiv.app/s/abc")", std::nullopt},
      {R"("mailto:someone@example.com")", "mailto:someone@example.com"},
      {R"(42)", std::nullopt},
      {R"("https://evil.test/s/abc")", std::nullopt},
  };
  for (const auto& c : copies) {
    // Emptied before every message, so that a link copied by an earlier row cannot be taken for
    // the result of this one.
    pasteboard.clearContents();
    view->postMessage({"copyToClipboard", c.body, page, true});
    runMainFor(std::chrono::milliseconds(20));
    EXPECT_EQ(pasteboard.string(), c.copied) << c.body;
  }

  // New windows and the main frame are held to the address check, while a subframe may load any of
  // the addresses tried here. An allowed new window is also handed to the workspace, so only the
  // help page is in the list below.
  EXPECT_EQ(view->navigate({"https://evil.test/", kpui::FrameTarget::newWindow}),
            kpui::NavigationPolicy::cancel);
  EXPECT_EQ(view->navigate({"https://help.kiv.com/a", kpui::FrameTarget::newWindow}),
            kpui::NavigationPolicy::allow);
  EXPECT_EQ(view->navigate({"https://evil.test/", kpui::FrameTarget::mainFrame}),
            kpui::NavigationPolicy::cancel);
  EXPECT_EQ(view->navigate({"https://evil.test/frame", kpui::FrameTarget::subFrame}),
            kpui::NavigationPolicy::allow);
  std::vector<std::string> opened;
  for (const auto& record : kpui::Workspace::records()) {
    opened.push_back(record.value("url", ""));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://help.kiv.com/a"}));

  view->postMessage({"emailSharedLink", R"("someone@example.com")", page, true});
  view->postMessage({"emailSharedLink", "null", page, true});  // no text: logged only
  EXPECT_TRUE(runMainUntil([&] { return !reports().empty(); }));
  // An exact comparison, so the message without text must not have added a second entry.
  EXPECT_EQ(reports(), (std::vector<std::string>{"emailSharedLink 12345 0 1 someone@example.com"}));
  // Error and metric messages, even when repeated, must leave the dialog open.
  for (int i = 0; i < 3; ++i) {
    view->postMessage({"onUSMError", R"("boom")", page, true});
    view->postMessage({"sendUSMMetric", R"("shown")", page, true});
  }
  runMainFor(std::chrono::milliseconds(50));
  EXPECT_EQ(shareWindows().size(), 1u);
}

// The first part has to run before any dialog is opened, since a controller keeps its last
// request. There getItemIdentifier throws, while the other two methods catch the error themselves
// and send nothing.
TEST_F(ShareDialog, NamesTheItemByItsTypeAndReportsNothingWithoutARequest) {
  EXPECT_THROW(controller->getItemIdentifier(), kiv::ui::ShareError);
  controller->reportFailureAndCloseDialog(kiv::uiipc::ShareFailureReason::SERVER_ERROR);
  controller->emailSharedLink("someone@example.com");
  runMainFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(reports().empty());

  // Case is ignored but the whole word must match: "FOLDER" gives 1, while "folders" and the empty
  // string give 0.
  const struct {
    std::string type;
    int itemType;
  } cases[] = {{"folder", 1}, {"Folder", 1}, {"FOLDER", 1}, {"file", 0}, {"", 0}, {"folders", 0}};
  for (const auto& c : cases) {
    auto r = request("9");
    r.itemType = c.type;
    // Opening closes the dialog of the previous row, so one controller serves the whole table.
    ASSERT_TRUE(open(r));
    const auto id = controller->getItemIdentifier();
    EXPECT_EQ(id.id, "9");
    EXPECT_EQ(id.itemType, c.itemType) << c.type;
    EXPECT_EQ(id.fileSystem, 1);
  }
}
