/*
 * Checks the sign-in request addresses, the reading of the redirect address and the script for
 * automatic sign-in. The request tests build a LoginAuth and compare its addresses as exact text
 * or, through the two helpers, by their query. The table tests run rows of input and expected
 * result through one loop, and the failure message prints the address or query concerned. The
 * redirect table shares a single LoginAuth with a fixed state, so its rows differ only in the
 * address they pass in.
 */
#include "ui/Login/loginauth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/Login/autologin.h"

namespace kiv::ui {
namespace {

// Keeps order and repeats, so comparing with a plain vector also catches an item that moved or
// came twice.
std::vector<std::string> queryNames(const std::string& url) {
  std::vector<std::string> names;
  for (const auto& item : kiv::platform::UrlComponents::parse(url)->queryItems()) {
    names.push_back(item.name);
  }
  return names;
}

// The query comes back still percent-encoded, which the expected tails with "%2B" depend on. An
// address without a query gives an empty string.
std::string queryOf(const std::string& url) {
  return kiv::platform::UrlComponents::parse(url)->query.value_or("");
}

TEST(LoginAuth, BuildsBothRequestUrlsInTheFixedOrder) {
  const LoginAuth auth(std::nullopt, std::string("a+b&scope=x@example.com"), std::string("S-1"),
                       std::nullopt);
  const std::string base = kLoginDefaultSchemeAndHost;
  ASSERT_TRUE(auth.url());
  EXPECT_EQ(*auth.url(), base + "/api/oauth2/authorize?scope=&redirect_uri=" + base +
                             "/static/sync_redirect.html&client_id=" + kLoginClientId +
                             "&response_type=code&state=S-1&kiv_login=a%2Bb%26scope%3Dx@example.com");
  // Six names with a single scope show that the user name stayed one value after parsing.
  EXPECT_EQ(queryNames(*auth.url()), (std::vector<std::string>{"scope", "redirect_uri", "client_id",
                                                               "response_type", "state", "kiv_login"}));
  // The two differ in the redirect address only.
  std::string external = *auth.externalBrowserUrl();
  const std::string own = "redirect_uri=" + base + "/static/sync_redirect.html";
  const std::string theirs = "redirect_uri=kivdrive://oauth2_redirect";
  ASSERT_NE(external.find(theirs), std::string::npos);
  // Once the external redirect is swapped for the page's own, the whole strings must match. The
  // assertion before it matters because replace throws when given npos as its position.
  external.replace(external.find(theirs), theirs.size(), own);
  EXPECT_EQ(external, *auth.url());
  EXPECT_EQ(auth.signup(), base + "/pricing");
}

TEST(LoginAuth, ChallengeUsernameAndStateTable) {
  // An empty user name is not the same as none: the empty one still writes "&kiv_login=", the
  // missing one writes no item.
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> challenge;
    std::string queryTail;
  } cases[] = {
      {std::nullopt, std::nullopt, "&state=ST"},
      {std::string(), std::nullopt, "&state=ST&kiv_login="},
      {std::string("u"), std::string("ch+al/le_nge-9~"),
       "&state=ST&kiv_login=u&code_challenge=ch%2Bal/le_nge-9~&code_challenge_method=S256"},
      {std::nullopt, std::string("x"), "&state=ST&code_challenge=x&code_challenge_method=S256"},
  };
  for (const auto& c : cases) {
    const LoginAuth auth(std::nullopt, c.username, std::string("ST"), c.challenge);
    const std::string query = queryOf(*auth.externalBrowserUrl());
    // The min keeps the unsigned subtraction from wrapping when the query is shorter than the
    // tail: with 5 and 10 characters substr starts at 0 and the comparison simply fails.
    EXPECT_EQ(query.substr(query.size() - std::min(query.size(), c.queryTail.size())), c.queryTail) << query;
    EXPECT_EQ(query.find("&state="), query.rfind("&state=")) << "one state item";
  }
  // Without a state each request gets a fresh upper-case UUID.
  const LoginAuth first, second;
  EXPECT_NE(first.state(), second.state());
  // 36 is 32 hex digits and 4 hyphens.
  ASSERT_EQ(first.state().size(), 36u);
  for (const char c : first.state()) {
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << first.state();
  }
}

TEST(LoginURLConfig, TakesSchemeHostAndPortOfTheBaseOnly) {
  // Path, query and fragment of the base are dropped, while the explicit port is kept in every
  // address on that host.
  const auto config = LoginURLConfig::make("https://127.0.0.1:8443/some/path?x=1#f");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->login, "https://127.0.0.1:8443/api/oauth2/authorize");
  EXPECT_EQ(config->signup, "https://127.0.0.1:8443/pricing");
  EXPECT_EQ(config->redirect, "https://127.0.0.1:8443/static/sync_redirect.html");
  EXPECT_EQ(config->externalBrowserLoginRedirect, "kivdrive://oauth2_redirect");
  for (const char* bad : {"", "not a url", "/relative", "https://", "https:///path"}) {
    EXPECT_FALSE(LoginURLConfig::make(bad)) << bad;
  }
}

TEST(LoginAuth, ProcessUrlTable) {
  const LoginAuth auth(LoginURLConfig::make("https://127.0.0.1:8443"), std::nullopt, std::string("GOOD"),
                       std::nullopt);
  const std::string page = "https://127.0.0.1:8443/static/sync_redirect.html";
  // Neither code nor error means the address is ignored. An error is expected even beside the
  // wrong state, while a code counts only with the right one.
  struct Case {
    std::string url;
    std::optional<std::string> code;
    std::optional<std::string> error;  // thrown
  } cases[] = {
      {page + "?code=C1&state=GOOD", "C1", std::nullopt},
      {page + "?state=GOOD&code=C%2B1", "C+1", std::nullopt},
      {page + "?code=C1&state=GOOD&error=denied", "C1", std::nullopt},  // a code wins
      {page + "?state=GOOD&error=access_denied&error_description=no", std::nullopt, "access_denied"},
      {page + "?state=BAD&code=C1", std::nullopt, std::nullopt},
      {page + "?code=C1", std::nullopt, std::nullopt},
      {page + "?state=BAD&code=C1&error=e", std::nullopt, "e"},
      {page + "?state=GOOD&code=", std::nullopt, std::nullopt},
      {page + "?state=GOOD&code=&error=x", std::nullopt, "x"},
      {page + "?state=BAD&state=GOOD&code=C2", "C2", std::nullopt},  // the last one counts
      {page + "?state=GOOD&code", std::nullopt, std::nullopt},       // an item without value is skipped
      {page, std::nullopt, std::nullopt},
      {"https://127.0.0.1:8443/api/oauth2/authorize?code=C1&state=GOOD", std::nullopt, std::nullopt},
      {"https://127.0.0.2:8443/static/sync_redirect.html?code=C1&state=GOOD", std::nullopt, std::nullopt},
      {"http://127.0.0.1:8443/static/sync_redirect.html?code=C1&state=GOOD", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(auth.processUrl(c.url), c.code) << c.url;
      // Reached only when nothing was thrown, so it catches a row whose expected error never came.
      EXPECT_FALSE(c.error) << c.url;
    } catch (const LoginAuthError& e) {
      EXPECT_EQ(std::optional(e.error()), c.error) << c.url;
    }
  }
}

TEST(AutoLogin, LiteralsKeepEveryCharacterAndTheScriptHasItsFixedStart) {
  for (const std::string& text :
       std::vector<std::string>{"plain", "qu\"ote", "back\\slash", "line\nbreak\r\t", "</script>",
                                "\u2028x\u2029", std::string("nul\0byte", 8), "ünïcödé"}) {
    const auto literal = AutoLogin::javaScriptLiteral(text);
    ASSERT_TRUE(literal) << text;
    // Parsing the literal as JSON must give the text back, including the part after the NUL that
    // the explicit length 8 preserves.
    EXPECT_EQ(nlohmann::json::parse(*literal).get<std::string>(), text);
    EXPECT_EQ(literal->find('\n'), std::string::npos);
    // JSON allows a raw U+2028 inside a string, but older JavaScript treats it as a line end, so
    // it has to be escaped.
    EXPECT_EQ(literal->find("\u2028"), std::string::npos);
  }
  // Bytes that are not valid UTF-8 give no literal, and below no script either.
  EXPECT_FALSE(AutoLogin::javaScriptLiteral("\xff\xfe"));
  const auto script = AutoLogin::script("u@x", "p\"w\\d\n");
  ASSERT_TRUE(script);
  EXPECT_EQ(
      script->rfind(
          "setTimeout(function() {\n    var username = \"u@x\";\n    var password = \"p\\\"w\\\\d\\n\";", 0),
      0u)
      << *script;
  EXPECT_NE(script->find("}, 1000);"), std::string::npos);
  EXPECT_FALSE(AutoLogin::script("u", "\xc0"));
}

}  // namespace
}  // namespace kiv::ui
