/*
 * Checks how addresses are masked for the log, how the web application's address is asked for and
 * kept, and which addresses reach the browser. The masking cases compare plain strings; the other
 * tests use a fixture that runs a fake sync application on a path below a scoped home and connects
 * a client to it. Those tests set or read the fake's handler, then compare its call count and
 * received failures with the log and the workspace's records.
 */
#include "ui/Model/webappurls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/workspace.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/uitosyncclient.h"

using kiv::ui::sanitizeURL;

// Each row pairs an address with its logged form. The limit lies between three and four
// characters: "abc" stays as written, "abcd" gets the dashes. Names outside the secret set, such
// as "x", and anything after "#" are left alone. In the escaped rows "%E2%82%AC" counts as one
// character, so five of them keep four, and "%26" belongs to the value instead of starting a new
// item.
TEST(SanitizeURL, MasksSignInValues) {
  const struct {
    std::string url, logged;
  } cases[] = {
      {"https://h/cb?code=abcdefgh&x=abcdefgh", "https://h/cb?code=---efgh&x=abcdefgh"},
      {"https://h/cb?code=abc", "https://h/cb?code=abc"},
      {"https://h/cb?code=abcd", "https://h/cb?code=---abcd"},
      {"https://h/cb?z=1&state=12345&a", "https://h/cb?z=1&state=---2345&a"},  // order kept
      {"https://h/cb?code&state=", "https://h/cb?code&state="},
      {"https://h/p#code=abcdefgh", "https://h/p#code=abcdefgh"},
      {"https://h/p", "https://h/p"},
      // Other secrets, whatever their case.
      {"https://h/?STATE=secret1&CodeChallenge=chal1234&code_verifier=verif999",
       "https://h/?STATE=---ret1&CodeChallenge=---1234&code_verifier=---f999"},
      {"https://h/?access_token=tok.en-AAAA&Refresh_Token=rrrrBBBB&id_token=x.y.zzzz&client_secret=s3cretCC",
       "https://h/?access_token=---AAAA&Refresh_Token=---BBBB&id_token=---zzzz&client_secret=---etCC"},
      {"https://h/?password=hunter22&token=abcdefgh", "https://h/?password=---er22&token=---efgh"},
      // A value is masked by its decoded characters, and its tail written escaped.
      {"https://h/?code=%E2%82%AC%E2%82%AC%E2%82%AC%E2%82%AC%E2%82%AC",
       "https://h/?code=---%E2%82%AC%E2%82%AC%E2%82%AC%E2%82%AC"},
      {"https://h/?code=abcd%26efgh", "https://h/?code=---efgh"},
      {"not a url", "[invalid_url]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeURL(c.url), c.logged) << c.url;
  }
}

namespace {

// The members depend on their order: the path needs the home, the fake application must exist at
// that path before the client is given it, and destruction runs the other way, so the home goes
// last.
struct WebAppLink : ::testing::Test {
  kiv::test::ScopedHome home;
  std::string path = (home.home() / "sync").string();
  kiv::ui::test::FakeSyncApp sync{path};
  std::shared_ptr<kiv::ui::UIToSyncConnection> client = std::make_shared<kiv::ui::UIToSyncConnection>(path);
  kiv::platform::kivlogger::LogRecorder log;

  bool wasLogged(const std::string& text) { return log.has(text); }
};

}  // namespace

// The kept address lasts as long as the process, so the steps cannot be reordered: the built-in
// address can be seen only before the first successful answer. An earlier successful read in the
// same process would break the first two expectations.
TEST_F(WebAppLink, WebAppAddressIsAskedUntilTheSyncApplicationAnswersThenKept) {
  using kiv::ui::WebAppConfig;
  EXPECT_EQ(WebAppConfig::kivWebappUrl(nullptr), kiv::ui::kDefaultWebappUrl);  // no link yet
  sync.handler().failWebappUrl = true;
  EXPECT_EQ(WebAppConfig::kivWebappUrl(client), kiv::ui::kDefaultWebappUrl);
  EXPECT_TRUE(wasLogged("Error getting web app URL: getWebappUrl refused by the test"));
  sync.handler().failWebappUrl = false;
  // The built-in address was not kept: the link is asked again, and its answer kept.
  EXPECT_EQ(WebAppConfig::kivWebappUrl(client), "https://app.kiv.test/");
  // Without a link the kept answer is still returned, where the same call gave the built-in
  // address at the start.
  EXPECT_EQ(WebAppConfig::kivWebappUrl(nullptr), "https://app.kiv.test/");
  EXPECT_EQ(WebAppConfig::kivWebappUrl(client), "https://app.kiv.test/");
  // One refused call and one answered call; the two reads after the answer add none.
  EXPECT_EQ(sync.handler().webappUrlCalls, 2);
}

TEST_F(WebAppLink, BrowserFailureIsReportedWithTheActionTypeAndTheAddressLoggedMasked) {
  std::filesystem::create_directories(home.platformRoot() / "etc/kiv");
  // Makes the workspace fail for mail addresses while web addresses still open.
  std::ofstream(home.platformRoot() / "etc/kiv/workspace.json") << R"({"unopenableURLs": ["mailto:"]})";
  using kiv::ui::OpenInSystemBrowser;
  OpenInSystemBrowser::openUrl("https://kiv.com/cb?code=secretvalue", 1, client);
  OpenInSystemBrowser::openUrl("mailto:a@kiv.com", 0, client);
  OpenInSystemBrowser::openUrl("mailto:b@kiv.com", 7, nullptr);  // nobody to tell
  OpenInSystemBrowser::openUrl("mailto:c@kiv.com", 7, client);
  // Of three failed mail addresses only the two opened with a client are reported, so the count to
  // wait for is 2.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync.handler().urlFailures().size() == 2; }));
  using Failure = std::pair<std::int32_t, std::string>;
  EXPECT_EQ(sync.handler().urlFailures(),
            (std::vector<Failure>{{0, "Open method returned false"}, {7, "Open method returned false"}}));
  EXPECT_TRUE(wasLogged("Open browser with url: https://kiv.com/cb?code=---alue"));
  const auto records = kiv::platform::ui::Workspace::records();
  // The workspace records failed openings too, hence four records for four calls. Its record holds
  // the full address; only the log line is masked.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["url"], "https://kiv.com/cb?code=secretvalue");
  EXPECT_EQ(records[0]["opened"], true);
  EXPECT_EQ(records[2]["opened"], false);
}

// An address of the sync application that is no web or mail address never reaches the desktop,
// which would start whatever program is registered for its scheme; it counts as a failed opening.
TEST_F(WebAppLink, AddressesOtherThanWebAndMailAreRefusedBeforeTheWorkspace) {
  using kiv::ui::OpenInSystemBrowser;
  for (const char* url :
       {"file:///etc/passwd", "x-kiv-helper:run?cmd=rm", "javascript:alert(1)", "no scheme"}) {
    OpenInSystemBrowser::openUrl(url, 3, client);
  }
  // An upper-case scheme is accepted. Its action type differs from the refused ones, so a wrong
  // refusal would show up as a 4 among the failures.
  OpenInSystemBrowser::openUrl("HTTPS://kiv.com/Upper", 4, client);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync.handler().urlFailures().size() == 4; }));
  for (const auto& [actionType, message] : sync.handler().urlFailures()) {
    EXPECT_EQ(actionType, 3);
    EXPECT_EQ(message, "Open method returned false");
  }
  const auto records = kiv::platform::ui::Workspace::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["url"], "HTTPS://kiv.com/Upper");
  EXPECT_TRUE(wasLogged("Refusing to open a url that is not a web or mail address: file:///etc/passwd"));
}
