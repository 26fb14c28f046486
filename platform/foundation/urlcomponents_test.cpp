/*
 * Tests parsing of URL references, joining them back and reading their query items. Valid texts
 * are checked part by part and then joined again, while bad ones must be refused. The tests share
 * no state.
 */
#include "platform/foundation/urlcomponents.h"

#include <gtest/gtest.h>

using kp::UrlComponents;

TEST(UrlComponents, SplitsAndJoinsUnchanged) {
  const struct {
    std::string text;
    std::optional<std::string> scheme, user, host, port;
    std::string path;
    std::optional<std::string> query, fragment;
  } cases[] = {
      {"https://a.example/p/q?x=1&y#f", "https", std::nullopt, "a.example", std::nullopt, "/p/q", "x=1&y",
       "f"},
      {"https://u:pw@127.0.0.1:8443/", "https", "u:pw", "127.0.0.1", "8443", "/", std::nullopt, std::nullopt},
      {"http://[::1]:80", "http", std::nullopt, "[::1]", "80", "", std::nullopt, std::nullopt},
      {"file:///tmp/a%20b", "file", std::nullopt, "", std::nullopt, "/tmp/a%20b", std::nullopt, std::nullopt},
      {"mailto:a@b.c", "mailto", std::nullopt, std::nullopt, std::nullopt, "a@b.c", std::nullopt,
       std::nullopt},
      {"/relative?q", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/relative", "q", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = UrlComponents::parse(c.text);
    // The assertion ends the test on a failed parse, because the lines below dereference the
    // result.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->user, c.user) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->string(), c.text);
  }
}

TEST(UrlComponents, RefusesWhatIsNoUrl) {
  const std::vector<std::string> texts = {
      "https://a b", "https://a/%zz",  "https://a/%4", "http://h:8o/",  "https://\xC3\xA9.fr",
      "a\nb",        "127.0.0.1:8080", "http://[::1",  "https://h/<x>", std::string("a\0b", 3)};
  for (const auto& text : texts) {
    EXPECT_FALSE(UrlComponents::parse(text)) << text;
  }
}

TEST(UrlComponents, QueryItemsAreDecoded) {
  // "b" and "c=" differ: the first has no value, the second an empty one. The repeated "a" must
  // stay as two items, in order.
  auto url = UrlComponents::parse("x:?a=1&b&c=&d%20e=f%3Dg&a=2");
  ASSERT_TRUE(url);
  auto items = url->queryItems();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].value, "1");
  EXPECT_EQ(items[1].value, std::nullopt);
  EXPECT_EQ(items[2].value, "");
  EXPECT_EQ(items[3].name, "d e");
  EXPECT_EQ(items[3].value, "f=g");
  EXPECT_EQ(items[4].value, "2");
  EXPECT_TRUE(UrlComponents::parse("x:")->queryItems().empty());
  EXPECT_EQ(kp::percentEncode("a b/\xC3\xA9~"), "a%20b%2F%C3%A9~");
}
