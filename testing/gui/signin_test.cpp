// Kiv_UI's sign-in windows drawn with gtk under Xvfb beside kiv-syncpeer: the error view and,
// where Kiv_UI draws its web views with WebKit, real pages of a loopback sign-in server with their
// challenges, checked by their widgets' names and kept as screenshots in <build>/gui-artifacts/.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "testing/fixtures/tlsserver.h"
#include "testing/gui/guitestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::peers {
namespace {

// Whether Kiv_UI's web views show real pages (WebKitGTK) or the headless fakes' places.
#ifdef KIV_GUI_HAVE_WEBKIT
constexpr bool kRealPages = true;
#else
constexpr bool kRealPages = false;
#endif
constexpr char kNoRealPages[] =
    "Kiv_UI was built without WebKitGTK, so its sign-in window shows no real page; "
    "KIV_GUI_WEBKIT=1 scripts/gui.sh builds it with";

// The LOGIN prompt's sign-in window on the service's error: the error view with its retry button,
// which loads the sign-in page again.
TEST_F(GuiTest, TheSignInErrorViewIsDrawn) {
  // With real pages the retry loads the loopback server's, which stays shown.
  const auto server = kRealPages ? signInServer({.signIn = kiv::test::TlsServer::SignIn{}}) : nullptr;
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  login({{"url", server ? server->url() : "https://127.0.0.1:8443"}, {"error", "access_denied"}});
  ASSERT_TRUE(drawn("LoginWindow")) << widgets;
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("access_denied"), std::string::npos)
      << widgets;
  screenshot("sign-in-error-view.png");
  ASSERT_TRUE(press("LoginRetryButton"));
  EXPECT_TRUE(drawn("LoginRetryButton", false)) << widgets;
  EXPECT_TRUE(drawn("LoginWebView")) << widgets;
  quit();
}

// The LOGIN prompt's sign-in window on a real page of a loopback sign-in server over https: the
// page with its form, the automatic sign-in that hands the code on once and closes the window, and
// the service's error redirect, which shows the error view; its retry loads the page again.
TEST_F(GuiTest, TheRealSignInPageSignsInByItselfOrShowsTheServicesError) {
  if (!kRealPages) {
    GTEST_SKIP() << kNoRealPages;
  }
  const std::string user = "alice+kiv@example.test";
  const std::string password = R"(s3cr"t\pw)";
  const auto server =
      signInServer({.signIn = kiv::test::TlsServer::SignIn{user, password, "C0DE-4711", std::nullopt}});
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  const auto requests = [&] {
    int n = 0;
    for (const auto& e : server->events()) {
      n += e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize" ? 1 : 0;
    }
    return n;
  };

  // A server that never answers: the load gives up after "LoginWebTimeout" seconds, on the error
  // view.
  const auto defaults = kp::UserDefaults::suite("com.kiv.desktop.ui.gui");
  ASSERT_TRUE(defaults);
  defaults->set("LoginWebTimeout", kp::Value(std::int64_t{1}));
  const kiv::test::SilentServer silent;
  const int silenced = login({{"url", "https://127.0.0.1:" + std::to_string(silent.port())}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("timed out"), std::string::npos)
      << widgets;
  defaults->remove("LoginWebTimeout");
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(silenced)}).first, 0);
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;

  // Without the test's anchors the server's certificate is refused, and the error view says so;
  // with them, the retry shows the page.
  const std::string anchors = kp::sysPath("/etc/kiv/tls-anchors.pem");
  fs::rename(anchors, anchors + ".aside");
  const int shown = login({{"url", server->url()}, {"username", user}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("certificate"), std::string::npos)
      << widgets;
  EXPECT_EQ(requests(), 0) << "nothing is asked of a server that is not trusted";
  fs::rename(anchors + ".aside", anchors);
  ASSERT_TRUE(press("LoginRetryButton"));

  // A user name alone: the page shows with the name filled in, and nothing is submitted.
  const auto authorize = server->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  });
  ASSERT_TRUE(authorize);
  const json query = (*authorize)["query"];
  EXPECT_EQ(query.value("redirect_uri", ""), server->url("/static/sync_redirect.html"));
  EXPECT_EQ(query.value("kiv_login", ""), user);
  EXPECT_EQ(query.value("state", "").size(), 36u);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return logged("Did finish navigation"); }));
  ASSERT_TRUE(drawn("LoginWebView")) << widgets;
  screenshot("sign-in-page.png");
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(shown)}).first, 0);
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;

  // With the password too, the page is filled and sent by itself: one answer with the code, and
  // the window closes while the application stays.
  const int id = login({{"url", server->url()}, {"username", user}, {"password", password}});
  const auto signedIn = server->waitForEvent([](const json& e) { return e.value("event", "") == "signIn"; });
  ASSERT_TRUE(signedIn);
  EXPECT_EQ((*signedIn).value("user", ""), user);
  EXPECT_EQ((*signedIn).value("passwordLength", 0), static_cast<int>(password.size()));
  EXPECT_TRUE((*signedIn).value("accepted", false)) << *signedIn;
  ASSERT_TRUE(server->waitForEvent(
      [](const json& e) { return e.value("path", "") == "/static/sync_redirect.html"; }));
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !promptResponses().empty(); }));
  const json responses = promptResponses();
  ASSERT_EQ(responses.size(), 1u) << responses;
  EXPECT_EQ(responses[0]["requestId"], id);
  EXPECT_EQ(responses[0]["response"]["clickedButtonName"], "C0DE-4711");

  // A wrong password: the service's "error=" redirect shows the error view, and its retry loads
  // the page again (where the second and last injection sends the same wrong password).
  const int before = requests();
  login({{"url", server->url()}, {"username", user}, {"password", "wrong"}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("access_denied"), std::string::npos)
      << widgets;
  EXPECT_EQ(requests(), before + 1);
  screenshot("sign-in-error-page.png");
  ASSERT_TRUE(press("LoginRetryButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return requests() == before + 2; }));
  EXPECT_EQ(promptResponses().size(), 1u);
  EXPECT_FALSE(logged(password)) << "the password never reaches a log";
  EXPECT_FALSE(logged("C0DE-4711")) << "nor the code";
  quit();
}

// A real page behind basic authentication asks with the credential sheet, and a server that wants
// a client certificate gets one chosen from the keychain's identities of the issuer it names.
TEST_F(GuiTest, RealPagesChallengesReachTheCredentialSheetAndTheCertificateChooser) {
  if (!kRealPages) {
    GTEST_SKIP() << kNoRealPages;
  }
  const auto guarded = signInServer(
      {.signIn = kiv::test::TlsServer::SignIn{"u", "p", "C", std::make_pair("proxy-user", "proxy-pw")}});
  const auto clientCa =
      kiv::test::makeCertificate({.commonName = "Corporate Client CA", .isCa = true, .keyIndex = 3}, nullptr);
  const auto alice = kiv::test::makeCertificate({.commonName = "alice", .keyIndex = 2}, &clientCa);
  kiv::test::writeKeychainIdentity(home.home() / "Library/Keychains/kiv", "alice", alice);
  const auto certified = signInServer({.signIn = kiv::test::TlsServer::SignIn{"u", "p", "C", std::nullopt},
                                       .clientCertificateAuthority = clientCa});
  ASSERT_TRUE(guarded->started() && certified->started());
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");

  login({{"url", guarded->url()}});
  json sheet = alert("LoginCredentialsSheet");
  ASSERT_FALSE(sheet.is_null()) << driver->tree();
  EXPECT_EQ(sheet["messageText"], "Log in to 127.0.0.1:" + std::to_string(guarded->port()));
  EXPECT_EQ(sheet["informativeText"], "Your login information will be sent securely.");
  ASSERT_TRUE(drawn("LoginCredentialsUsername")) << widgets;
  ASSERT_TRUE(driver->type("LoginCredentialsUsername", "proxy-user"));
  ASSERT_TRUE(driver->type("LoginCredentialsPassword", "proxy-pw"));
  screenshot("sign-in-credential-sheet.png");
  ASSERT_TRUE(driver->answerAlert(0));
  const auto passed =
      guarded->waitForEvent([](const json& e) { return e.value("event", "") == "basicAuth"; });
  ASSERT_TRUE(passed);
  EXPECT_EQ((*passed).value("user", ""), "proxy-user");
  EXPECT_TRUE((*passed).value("accepted", false));
  ASSERT_TRUE(guarded->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  }));

  login({{"url", certified->clientCertificateUrl()}});
  json chooser = alert("CertificateChooser");
  ASSERT_FALSE(chooser.is_null()) << driver->tree();
  ASSERT_EQ(chooser["choices"]["rows"].size(), 1u) << chooser;
  EXPECT_EQ(chooser["choices"]["rows"][0].get<std::string>().rfind("alice-", 0), 0u) << chooser;
  screenshot("sign-in-certificate-chooser.png");
  ASSERT_TRUE(driver->answerAlert(0));
  const auto presented =
      certified->waitForEvent([](const json& e) { return e.value("event", "") == "clientCertificate"; });
  ASSERT_TRUE(presented);
  EXPECT_EQ((*presented).value("commonName", ""), "alice");
  EXPECT_TRUE(certified->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  }));
  EXPECT_FALSE(logged("proxy-pw"));
  quit();
}

}  // namespace
}  // namespace kiv::peers
