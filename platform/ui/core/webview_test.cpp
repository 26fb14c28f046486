/*
 * Exercises the fake web view in the parts a real page would play: completions that arrive later,
 * navigation decided by its owner's policies, JSON requests from a driver, and custom schemes.
 * Each test creates its own view, installs handlers that write into locals, plays events and
 * compares what was collected. Completions and scheme loads are deferred to the application's main
 * loop, so a test must drain that loop before checking them. Policy answers, posted messages and
 * driver requests are checked straight after the call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/fakewebview.h"

namespace kpui = kiv::platform::ui;

namespace {

// Runs what was handed to the main thread so far.
void drainMain() {
  auto& loop = kpui::Application::shared().mainLoop();
  // The stop is queued like other work, so what was queued earlier runs before it and run() then
  // returns; without it nothing here would end the loop.
  loop.perform([&loop] { loop.stop(); });
  loop.run();
}

}  // namespace

TEST(FakeWebView, CompletesCookiesAndScriptsLaterAndRecordsTheRequest) {
  auto view = kpui::FakeWebView::create({});
  bool cookieSet = false;
  view->setCookie({"dz", "v1", "app.kiv.test", "/", true, true, "Strict"}, [&] { cookieSet = true; });
  // Name, domain and path equal those of the first cookie, so one cookie with the value "v2" is
  // expected below. The null completion must be accepted too.
  view->setCookie({"dz", "v2", "app.kiv.test", "/", true, true, "Strict"}, nullptr);  // replaces
  EXPECT_FALSE(cookieSet);                                                            // never inside the call
  std::vector<kpui::WebCookie> cookies;
  view->allCookies([&](std::vector<kpui::WebCookie> all) { cookies = std::move(all); });
  // The result is looked up by the script's text and is itself JSON text, which is why the string
  // carries its own quotes. No result is set for "boom()", so that script is expected to end in an
  // exception error.
  view->setScriptResult("navigator.userAgent", "\"Agent/1\"");
  std::optional<std::string> agent;
  std::optional<kpui::WebError> thrown;
  view->evaluateJavaScript("navigator.userAgent", [&](auto result, auto) { agent = result; });
  view->evaluateJavaScript("boom()", [&](auto, auto error) { thrown = error; });
  drainMain();
  EXPECT_TRUE(cookieSet);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].value, "v2");
  EXPECT_EQ(agent, "\"Agent/1\"");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->code, kpui::kWKErrorJavaScriptExceptionOccurred);

  kpui::WebRequest request{"https://app.kiv.test/page"};
  request.setHeader("Authorization", "Bearer a");
  // Header names match without regard to case: this replaces the first value, leaving one header
  // that a third spelling still finds.
  request.setHeader("authorization", "Bearer b");
  view->load(request);
  ASSERT_EQ(view->requests().size(), 1u);
  EXPECT_EQ(view->requests()[0].header("AUTHORIZATION"), "Bearer b");
  EXPECT_EQ(view->requests()[0].headers.size(), 1u);
  // The address changes within load() itself; the loop has not been drained since.
  EXPECT_EQ(view->url(), "https://app.kiv.test/page");
}

TEST(FakeWebView, PlaysThePageThroughTheOwnersPolicies) {
  auto view = kpui::FakeWebView::create({});
  std::vector<std::string> events;
  view->setNavigationPolicy([](const kpui::NavigationAction& a) {
    // An action without an address is cancelled as well, and testing the optional first keeps it
    // from being read while empty.
    return a.url && a.url->starts_with("https://ok.") ? kpui::NavigationPolicy::allow
                                                      : kpui::NavigationPolicy::cancel;
  });
  view->setResponsePolicy([](const kpui::NavigationResponse& r) {
    // The limit is 400, so the 399 played below still passes and the 404 does not.
    return r.statusCode >= 400 ? kpui::NavigationPolicy::cancel : kpui::NavigationPolicy::allow;
  });
  view->setNewWindowHandler([&](const kpui::NavigationAction& a) { events.push_back("new " + *a.url); });
  view->onFinished([&](const std::string& url) { events.push_back("finished " + url); });
  view->onFailed([&](const kpui::WebError& e, bool provisional) {
    events.push_back("failed " + e.domain + " " + std::to_string(e.code) +
                     (provisional ? " provisional" : ""));
  });
  view->addMessageHandler("echo", [&](const kpui::ScriptMessage& m) {
    events.push_back("echo " + m.stringBody().value_or("<not a string>"));
  });
  view->hideContextMenuItem(kpui::kMenuItemReload);

  // A navigation the policy cancels leaves the address unset and adds nothing to the events: the
  // expected list starts with the finished load.
  EXPECT_EQ(view->navigate({"https://evil.test/", kpui::FrameTarget::mainFrame}),
            kpui::NavigationPolicy::cancel);
  EXPECT_EQ(view->url(), std::nullopt);
  EXPECT_EQ(view->navigate({"https://ok.test/a", kpui::FrameTarget::mainFrame}),
            kpui::NavigationPolicy::allow);
  EXPECT_EQ(view->respond(399), kpui::NavigationPolicy::allow);
  view->finishLoading();
  // Refusing a response is reported as a provisional failure, the "102 provisional" entry below.
  EXPECT_EQ(view->respond(404), kpui::NavigationPolicy::cancel);
  // The policy allows this address, and the new-window handler is then given it.
  view->navigate({"https://ok.test/w", kpui::FrameTarget::newWindow});
  EXPECT_TRUE(view->postMessage({"echo", "\"hi\"", "https://ok.test/a", true}));
  // Message bodies are JSON text. "\"hi\"" decodes to the string hi, while an object has no string
  // form and takes the fallback text.
  EXPECT_TRUE(view->postMessage({"echo", "{\"a\":1}", "https://ok.test/a", true}));
  // No handler has the name "other", so the post reports false and records nothing.
  EXPECT_FALSE(view->postMessage({"other", "null", std::nullopt, true}));
  EXPECT_EQ(events, (std::vector<std::string>{"finished https://ok.test/a",
                                              "failed WebKitErrorDomain 102 provisional",
                                              "new https://ok.test/w", "echo hi", "echo <not a string>"}));
  for (const auto& item : view->contextMenu()) {
    EXPECT_NE(item, kpui::kMenuItemReload);
  }
  // Guards the loop above, which would pass on an empty menu without checking anything.
  EXPECT_FALSE(view->contextMenu().empty());
}

TEST(FakeWebView, AnswersADriversRequestsByNumber) {
  auto view = kpui::FakeWebView::create({});
  std::string received;
  view->addMessageHandler("windowClose", [&](const kpui::ScriptMessage& m) { received = m.body; });
  view->load(kpui::WebRequest("https://app.kiv.test/"));

  const auto list = kpui::FakeWebView::drive({{"action", "list"}});
  ASSERT_TRUE(list["ok"].get<bool>());
  bool listed = false;
  // Looks for this view's own number instead of counting entries, so the check holds whatever else
  // is listed.
  for (const auto& v : list["webViews"]) {
    listed = listed || v["number"] == view->number();
  }
  EXPECT_TRUE(listed);
  // The request has no body, and the handler is expected to receive the JSON text "null" in its
  // place.
  EXPECT_TRUE(kpui::FakeWebView::drive(
                  {{"action", "message"}, {"number", view->number()}, {"name", "windowClose"}})["ok"]
                  .get<bool>());
  EXPECT_EQ(received, "null");
  // A number that belongs to no view gives "ok": false instead of an exception.
  EXPECT_FALSE(kpui::FakeWebView::drive({{"action", "finish"}, {"number", 999999}})["ok"].get<bool>());
  // This request names only the action and the view, with no status to respond with, and must be
  // refused.
  EXPECT_FALSE(
      kpui::FakeWebView::drive({{"action", "respond"}, {"number", view->number()}})["ok"].get<bool>());

  // Read before the reset, since the view is gone afterwards. The lookup by number must not keep a
  // view alive once its owner lets go.
  const auto number = view->number();
  view.reset();
  EXPECT_EQ(kpui::FakeWebView::find(number), nullptr);
}

TEST(FakeWebView, ServesItsSchemesAndSettlesRepliesThroughTheDriver) {
  auto view = kpui::FakeWebView::create({});
  std::vector<std::string> asked;
  view->registerScheme("app", [&](const kpui::SchemeRequest& request) {
    asked.push_back(request.url.value_or("<nil>"));
    kpui::SchemeResponse response;
    // The address alone chooses the outcome: one containing "missing" fails with -1100, and others
    // are served as a small HTML page that echoes the address.
    if (request.url && request.url->find("missing") != std::string::npos) {
      response.error = kpui::WebError{kpui::kURLErrorDomain, kpui::kURLErrorFileDoesNotExist, "missing"};
    } else {
      response.mimeType = "text/html";
      response.body = "<p>" + request.url.value_or("") + "</p>";
    }
    return response;
  });
  std::vector<std::string> events;
  view->onFinished([&](const std::string& url) { events.push_back("finished " + url); });
  view->onFailed([&](const kpui::WebError& e, bool provisional) {
    events.push_back("failed " + std::to_string(e.code) + (provisional ? " provisional" : ""));
  });

  // A load of a served address is answered later, then finishes or fails; one replaced by a later
  // load before it was answered is dropped; other schemes wait for the test to play them.
  view->load(kpui::WebRequest{"APP://host/"});
  // The handler does not run inside load(). The upper-case scheme still matches "app", and the
  // handler sees the address as it was written.
  EXPECT_TRUE(asked.empty());
  drainMain();
  view->load(kpui::WebRequest{"app://host/missing"});
  drainMain();
  view->load(kpui::WebRequest{"app://host/first"});
  // Replaces the load of "first" before the loop has run, so "first" appears neither in the
  // addresses asked for nor in the events.
  view->load(kpui::WebRequest{"https://elsewhere.test/"});
  drainMain();
  EXPECT_EQ(asked, (std::vector<std::string>{"APP://host/", "app://host/missing"}));
  EXPECT_EQ(events, (std::vector<std::string>{"finished APP://host/", "failed -1100 provisional"}));

  // A reply pairs a result as JSON text with an optional error. The frame decides here, so both
  // outcomes can be played through one handler.
  view->addMessageHandlerWithReply("ask", [](const kpui::ScriptMessage& m, kpui::WebView::Reply reply) {
    if (m.isMainFrame) {
      reply({m.body, std::nullopt});
    } else {
      reply({"null", std::string("refused")});
    }
  });
  // Takes the request by value, so the view's number can be added without touching the caller's
  // object.
  const auto drive = [&](nlohmann::json request) {
    request["number"] = view->number();
    return kpui::FakeWebView::drive(request);
  };
  // The body {"n": 1} reaches the handler as text, is replied unchanged and comes back as parsed
  // JSON. Leaving out "mainFrame" counts as the main frame.
  EXPECT_EQ(drive({{"action", "message"}, {"name", "ask"}, {"body", {{"n", 1}}}})["reply"],
            nlohmann::json({{"result", {{"n", 1}}}, {"error", nullptr}}));
  EXPECT_EQ(drive({{"action", "message"}, {"name", "ask"}, {"mainFrame", false}})["reply"],
            nlohmann::json({{"result", nullptr}, {"error", "refused"}}));
  // The driver gets the scheme's answer in the same call, with no draining of the loop.
  const auto served = drive({{"action", "scheme"}, {"url", "app://host/x"}});
  EXPECT_EQ(served["mimeType"], "text/html");
  EXPECT_EQ(served["body"], "<p>app://host/x</p>");
  EXPECT_EQ(drive({{"action", "scheme"}, {"url", "app://host/missing"}})["error"]["code"], -1100);
  // Only "app" is registered on this view, so another scheme is refused.
  EXPECT_FALSE(drive({{"action", "scheme"}, {"url", "other://host/"}})["ok"]);
  EXPECT_EQ(view->toJson()["schemes"], nlohmann::json::array({"app"}));
}
