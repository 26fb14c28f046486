/*
 * Runs sanitizeURL() over a table of addresses and the text expected in the log, covering which
 * query items are masked, how long a value must be, and what stays untouched.
 */
#include "ui/webappurls.h"

#include <gtest/gtest.h>

using kiv::ui::sanitizeURL;

// Three characters stay as they are, while four already gain the "---" prefix. A "code" in the
// fragment is not a query item and is left alone. Length is counted after decoding: five escaped
// three-byte characters keep their last four, written escaped again, and "abcd%26efgh" keeps
// "efgh".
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
  // A mismatch does not stop the loop, and the printed address tells which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeURL(c.url), c.logged) << c.url;
  }
}
