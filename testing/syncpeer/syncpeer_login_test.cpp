// The sign-in windows of the real Kiv_UI on kiv-syncpeer's LOGIN prompts, driven through the
// headless web view, the browser's record and the driver's alerts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/urlcomponents.h"
#include "platform/security/trust.h"
#include "platform/ui/core/workspace.h"
#include "platform/ui/headless/driver.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

using nlohmann::json;

// Plays sign-ins from both sides: the peer sends a prompt, Kiv_UI shows a window, and the test
// acts as the user and the web service. LoginPeer starts the pair in SetUp, login() sends a prompt
// and yields its id, and signInWebView() waits for a web view that has requested a page. The
// number of that view addresses the later navigations and challenges. Results come from the
// driver's window tree and web-view list, the peer's dump of prompt responses, and the recorded
// browser openings. These change while the test runs, so most checks first poll with waitUntil.
constexpr char kLocalBase[] = "https://127.0.0.1:8443";

struct LoginPeer : UiPeer {
  // Held by the fixture, so the process handle lasts through the test body; as a derived member it
  // is destroyed before the members of UiPeer.
  std::unique_ptr<thriftjson::PeerProcess> peer;

  void SetUp() override {
    peer = startDriven();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use peer
    // without a null check.
    ASSERT_TRUE(peer);
  }

  // Sends the LOGIN prompt; its request id.
  int login(const json& data) {
    auto [status, id] = control({"prompt", "0", data.dump()});
    EXPECT_EQ(status, 0) << id;
    // A reply that is not an integer gives -1, because get<int>() would throw on a string, for
    // instance. The EXPECT above records a failed command but does not stop the function.
    return id.is_number_integer() ? id.get<int>() : -1;
  }

  // The web view shown in the sign-in window once it asked for its page; null when none.
  json signInWebView() {
    // Stays null when the wait times out. The wait's own result is dropped, so callers have to
    // check the returned value before they index it.
    json found;
    kiv::test::waitUntil([&] {
      const json window = shownWindow(uiDriver->tree(), "LoginWindow");
      // Indexing a const null json by key throws, so a window that is not shown yet is replaced by
      // an empty value and the poll goes on.
      const json place = nodeIn(window.is_null() ? json() : window["content"], "LoginWebView");
      const std::string number = nodeProp(place, "webView");
      if (number.empty()) {
        return false;
      }
      // Kept in a named object because the loop runs over a reference into it; before C++23 a
      // temporary would be destroyed before the first pass.
      const json list = uiDriver->web({{"action", "list"}});
      for (const auto& view : list["webViews"]) {
        // The tree gives the view's number as text and the list gives it as an integer, hence the
        // conversion. Requiring a request lets callers read requests[0] at once, since a view can
        // be listed before it has asked for a page.
        if (std::to_string(view["number"].get<std::uint64_t>()) == number && !view["requests"].empty()) {
          found = view;
        }
      }
      return !found.is_null();
    });
    return found;
  }

  // The URL must parse. A name that occurs twice keeps its last value, and an item without a value
  // becomes an empty string. Indexing the map by an absent name also gives an empty string, so use
  // count() to tell absent from empty.
  static std::map<std::string, std::string> query(const std::string& url) {
    std::map<std::string, std::string> items;
    for (const auto& item : kp::UrlComponents::parse(url)->queryItems()) {
      items[item.name] = item.value.value_or("");
    }
    return items;
  }

  // Acts as the service sending the view to a new address. The returned reply holds the decision
  // on the navigation under "policy".
  json navigate(std::uint64_t number, const std::string& url) {
    return uiDriver->web({{"action", "navigate"}, {"number", number}, {"url", url}});
  }

  // Takes a fresh dump on each call, so it can be polled. The list is returned by value because
  // the dump it comes from is a temporary.
  json promptResponses() { return control({"dump"}).second["ui"]["promptResponses"]; }

  bool loginWindowShown() { return !shownWindow(uiDriver->tree(), "LoginWindow").is_null(); }

  // Waits for the peer's own report that Kiv_UI has ended, since a window that has gone does not
  // prove that the process has. False after 20 seconds without it.
  bool uiExited() {
    return peer
        ->waitFor([](const json& line) { return line.value("event", "") == "ui-exit"; },
                  std::chrono::seconds(20))
        .has_value();
  }
};

// One Kiv_UI goes through an error with retry, a successful code, a close by the peer and a close
// by the user. The order matters: the user's close ends the application, so it has to come last.
TEST_F(LoginPeer, EmbeddedSignInHandsOnTheCodeOnceAndCloseOnlyQuitsBeforeTheEnd) {
  const int id = login({{"url", kLocalBase}});
  json view = signInWebView();
  ASSERT_FALSE(view.is_null());
  const std::string requested = view["requests"][0]["url"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also fixes the order of the first two query items, with scope present but empty.
  ASSERT_EQ(requested.rfind(std::string(kLocalBase) + "/api/oauth2/authorize?scope=&redirect_uri=", 0), 0u)
      << requested;
  auto items = query(requested);
  const std::string state = items["state"];
  EXPECT_EQ(items["redirect_uri"], std::string(kLocalBase) + "/static/sync_redirect.html");
  EXPECT_EQ(items["response_type"], "code");
  // The prompt carried no challenge, so the request must not name one. An empty value would fail
  // here too, as count() looks for the name.
  EXPECT_EQ(items.count("code_challenge"), 0u);
  ASSERT_EQ(state.size(), 36u);
  // Upper-casing a copy must change nothing, which shows that the state has no lower-case letters.
  EXPECT_EQ(state, [&] {
    std::string upper = state;
    for (auto& c : upper) {
      // toupper is undefined for negative values other than EOF, so the character goes through
      // unsigned char first.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
  }());
  EXPECT_TRUE(view["nonPersistentDataStore"]);
  EXPECT_EQ(view["requests"][0]["timeoutSeconds"], 60);
  EXPECT_TRUE(view["requests"][0]["ignoreCaches"]);
  const auto number = view["number"].get<std::uint64_t>();
  const std::string redirect = std::string(kLocalBase) + "/static/sync_redirect.html";

  // A redirect of another request's state is nothing.
  EXPECT_EQ(navigate(number, redirect + "?code=OLD&state=0000")["policy"], "allow");
  // The service's error shows the error view; its retry loads the page again in a new web view.
  navigate(number, redirect + "?error=access_denied&error_description=denied&state=" + state);
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return !findNode(shownWindow(uiDriver->tree(), "LoginWindow")["content"], "LoginErrorView").is_null();
  }));
  EXPECT_NE(
      nodeProp(nodeIn(shownWindow(uiDriver->tree(), "LoginWindow")["content"], "LoginErrorText"), "text")
          .find("access_denied"),
      std::string::npos);
  // A service error is no answer to the prompt: the request stays open while the user can still
  // retry.
  EXPECT_TRUE(promptResponses().empty());
  ASSERT_TRUE(uiDriver->click("LoginRetryButton"));
  view = signInWebView();
  ASSERT_FALSE(view.is_null());
  EXPECT_NE(view["number"].get<std::uint64_t>(), number);
  EXPECT_EQ(query(view["requests"][0]["url"])["state"], state) << "a retry keeps the request";

  // The code: one answer, the window closes and the application stays.
  const std::string code = "AUTHCODE-31337";
  // Read from the view found after the retry; `number` still names the first one.
  const auto second = view["number"].get<std::uint64_t>();
  navigate(second, redirect + "?code=" + code + "&state=" + state);
  // The same redirect again must not produce a second answer, which the count of responses below
  // checks.
  navigate(second, redirect + "?code=" + code + "&state=" + state);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !loginWindowShown(); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return promptResponses().size() == 1; }));
  // One snapshot serves the checks that follow, so count and content belong together. The ASSERT
  // on its size keeps responses[0] from being read on an empty list.
  const json responses = promptResponses();
  ASSERT_EQ(responses.size(), 1u) << responses;
  EXPECT_EQ(responses[0]["requestId"], id);
  // The authorization code is handed over in the field that otherwise names the pressed button.
  EXPECT_EQ(responses[0]["response"]["clickedButtonName"], code);

  // The sync application's close of a later sign-in window does not quit either.
  const int next = login(json::object());
  ASSERT_FALSE(signInWebView().is_null());
  // An id that differs from the open prompt's: if next is 7, this asks to close 8. The window must
  // ignore it.
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(next + 1)}).first, 0);
  // Waiting for the refusal comes before looking at the window. Without it the window might still
  // be there merely because the command had not been handled yet.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("closeLogin called with incorrect requestId."); }));
  EXPECT_TRUE(loginWindowShown());
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(next)}).first, 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !loginWindowShown(); }));

  // The user's close of an unfinished sign-in quits.
  login(json::object());
  ASSERT_FALSE(signInWebView().is_null());
  ASSERT_TRUE(uiDriver->click("window.close.LoginWindow"));
  EXPECT_TRUE(uiExited()) << peer->transcript();
  // Checked after the exit, so the log of the whole run is covered, including the shutdown.
  EXPECT_TRUE(neverLogged(code));
  EXPECT_TRUE(neverLogged(state));
  control({"quit"});
}

// The prompt supplies state and challenge here, and Kiv_UI has to pass both on unchanged in the
// URL it opens. A second prompt then shows that the window takes over the newest values.
TEST_F(LoginPeer, BrowserSignInOpensTheServiceWithThePromptsStateAndChallenge) {
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const int id = login({{"flow", "ExternalBrowser"},
                        {"state", "STATE-FROM-SYNC"},
                        {"codechallenge", challenge},
                        {"url", kLocalBase},
                        {"username", "a+b@example.com"}});
  // Also catches the -1 that login() returns for a reply without an id.
  ASSERT_GT(id, 0);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return !shownWindow(uiDriver->tree(), "PreLoginWindow").is_null(); }));
  // Reads the records anew on each call, so it can be polled, and keeps their order: the first
  // entry is the oldest opening and back() the latest.
  const auto opened = [] {
    std::vector<std::string> urls;
    const auto records = kiv::platform::ui::Workspace::records();
    for (const auto& record : records) {
      if (record.value("op", "") == "openURL") {
        urls.push_back(record["url"]);
      }
    }
    return urls;
  };
  ASSERT_TRUE(uiDriver->click("PreLoginLogInButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return opened().size() == 1; }));
  const std::string url = opened()[0];
  // The service's own site, whatever the prompt names.
  EXPECT_EQ(url.find(kLocalBase), std::string::npos) << url;
  auto items = query(url);
  EXPECT_EQ(items["redirect_uri"], "kivdrive://oauth2_redirect");
  EXPECT_EQ(items["state"], "STATE-FROM-SYNC");
  EXPECT_EQ(items["code_challenge"], challenge);
  EXPECT_EQ(items["code_challenge_method"], "S256");
  EXPECT_EQ(items["kiv_login"], "a+b@example.com");
  // query() returns decoded text, so the raw URL is checked as well. The plus sign has to travel
  // as %2B, because many servers read a bare + in a query as a space; the @ may stay as it is.
  EXPECT_NE(url.find("kiv_login=a%2Bb@example.com"), std::string::npos) << url;

  // A second prompt reuses the window; the next click carries its state.
  login({{"flow", "ExternalBrowser"}, {"state", "SECOND"}, {"codechallenge", challenge}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Show login"); }));
  // A click can come before the window has taken over the second prompt and then opens the page
  // with the old state. The click is therefore repeated, and the test accepts two or more openings
  // and looks at the latest.
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    uiDriver->click("PreLoginLogInButton");
    return opened().size() >= 2 && query(opened().back())["state"] == "SECOND";
  }));
  EXPECT_EQ(control({"dump"}).second["ui"]["metrics"].size() >= 2, true);
  EXPECT_TRUE(neverLogged("STATE-FROM-SYNC"));
  EXPECT_TRUE(neverLogged(challenge));
  EXPECT_EQ(control({"quit"}).first, 0);
}

// Three challenges go to the same web view and their answers collect in order. Step n therefore
// waits until n answers exist and reads the one at index n - 1.
TEST_F(LoginPeer, ChallengesAskForCredentialsOrChooseAnIdentityOfTheKeychain) {
  const auto ca =
      kiv::test::makeCertificate({.commonName = "Corporate Client CA", .isCa = true, .keyIndex = 0}, nullptr);
  const auto alice = kiv::test::makeCertificate({.commonName = "alice", .keyIndex = 2}, &ca);
  // Kiv_UI is already running, but the identity is stored before the first certificate challenge
  // makes it search the keychain.
  kiv::test::writeKeychainIdentity(home.home() / "Library/Keychains/kiv", "alice", alice);
  const std::string issuer = kp::security::Certificate::fromDER(alice.der)->issuerDER();
  std::string issuerHex;
  // Written as two digits per byte, high half first: 0xac gives "a" from index 10 and "c" from
  // index 12. With a signed char, bytes from 0x80 up would give a negative index.
  for (const unsigned char c : issuer) {
    static constexpr char kDigits[] = "0123456789abcdef";
    issuerHex += kDigits[c >> 4];
    issuerHex += kDigits[c & 15];
  }

  login({{"url", kLocalBase}});
  const json view = signInWebView();
  ASSERT_FALSE(view.is_null());
  const auto number = view["number"].get<std::uint64_t>();
  // Gives an empty array when the view is not listed, so a wait on the number of answers simply
  // continues.
  auto answers = [&] {
    const json list = uiDriver->web({{"action", "list"}});
    for (const auto& v : list["webViews"]) {
      if (v["number"] == number) {
        return v["challengeAnswers"];
      }
    }
    return json::array();
  };
  auto alert = [&](const std::string& identifier) { return alertWhenShown(*uiDriver, identifier); };

  // Basic authentication: the credential sheet on the sign-in window.
  ASSERT_TRUE(uiDriver->web({{"action", "challenge"},
                             {"number", number},
                             {"method", "NSURLAuthenticationMethodHTTPBasic"},
                             {"host", "proxy.example.test"},
                             {"port", 8080},
                             {"protocol", "http"},
                             {"proposedUser", "bob"}})["ok"]);
  json sheet = alert("LoginCredentialsSheet");
  ASSERT_FALSE(sheet.is_null());
  EXPECT_EQ(sheet["messageText"], "Log in to proxy.example.test:8080");
  EXPECT_EQ(sheet["informativeText"], "Your login information may be sent insecurely.");
  EXPECT_EQ(sheet["sheetOf"], "LoginWindow");
  EXPECT_EQ(sheet["textFields"][0]["value"], "bob");
  ASSERT_TRUE(uiDriver->type("LoginCredentialsPassword", "s3cr3t-pw"));
  // The driver tells only the length of the password field, 9 for the text typed above. Waiting
  // for it makes sure that the whole text has arrived before the button is pressed.
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return alert("LoginCredentialsSheet")["textFields"][1]["length"] == 9; }));
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return answers().size() == 1; }));
  EXPECT_EQ(answers()[0]["disposition"], "useCredential");
  EXPECT_EQ(answers()[0]["user"], "bob");
  EXPECT_EQ(answers()[0]["passwordLength"], 9);

  // A client certificate: the chooser lists the keychain's identity of that issuer.
  ASSERT_TRUE(uiDriver->web({{"action", "challenge"},
                             {"number", number},
                             {"method", "NSURLAuthenticationMethodClientCertificate"},
                             {"host", "127.0.0.1"},
                             {"port", 8443},
                             {"issuers", json::array({issuerHex})}})["ok"]);
  json chooser = alert("CertificateChooser");
  ASSERT_FALSE(chooser.is_null());
  ASSERT_EQ(chooser["choices"]["rows"].size(), 1u);
  EXPECT_EQ(chooser["choices"]["rows"][0].get<std::string>().rfind("alice-", 0), 0u);
  EXPECT_EQ(chooser["buttons"], json::array({"Continue", "Cancel"}));
  // Button 0 is Continue, the first in the list checked above.
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return answers().size() == 2; }));
  EXPECT_EQ(answers()[1]["disposition"], "useCredential");
  EXPECT_EQ(answers()[1]["identity"].get<std::string>().rfind("alice-", 0), 0u);

  // An issuer the keychain has nothing of: default handling without a panel.
  ASSERT_TRUE(uiDriver->web({{"action", "challenge"},
                             {"number", number},
                             {"method", "NSURLAuthenticationMethodClientCertificate"},
                             {"host", "127.0.0.1"},
                             {"issuers", json::array({"3000"})}})["ok"]);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return answers().size() == 3; }));
  EXPECT_EQ(answers()[2]["disposition"], "performDefaultHandling");
  EXPECT_TRUE(logged("Search failed: -25300"));
  EXPECT_TRUE(neverLogged("s3cr3t-pw"));
  EXPECT_EQ(control({"quit"}).first, 0);
}

}  // namespace
}  // namespace kiv::peers
