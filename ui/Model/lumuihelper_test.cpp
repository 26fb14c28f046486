#include "ui/Model/lumuihelper.h"

#include <gtest/gtest.h>

using kiv::ui::LinkString;
using kiv::ui::LUMUIHelper;
using Style = LinkString::Style;
using Span = LinkString::Span;

TEST(LinkString, Spans) {
  const std::map<std::string, std::optional<std::string>> links = {{"help", "https://h/help"},
                                                                   {"blank", std::nullopt}};
  const struct {
    std::string markup;
    std::string text;
    std::vector<Span> spans;
  } cases[] = {
      {"Read <b>this</b> now", "Read this now", {{5, 9, Style::bold, ""}}},
      {"<help>Guide</help> and <blank>x</blank>",
       "Guide and x",
       {{0, 5, Style::link, "https://h/help"}, {10, 11, Style::link, ""}}},
      {"<no-url>a</no-url><bold-kiv-blue>b</bold-kiv-blue>",
       "ab",
       {{0, 1, Style::link, ""}, {1, 2, Style::boldBrand, ""}}},
      // A tag missing from the map stays; later spans are still processed.
      {"<other>x</other> <b>y</b>", "<other>x</other> y", {{17, 18, Style::bold, ""}}},
      // Mismatched names end the processing.
      {"<b>x</i> <b>y</b>", "<b>x</i> <b>y</b>", {}},
      {"<b>1</b> <b>x</i> <b>y</b>", "1 <b>x</i> <b>y</b>", {{0, 1, Style::bold, ""}}},
      {"a </b> <b>c</b>", "a </b> <b>c</b>", {}},
      {"<b>unclosed", "<b>unclosed", {}},
      {"x < y > z", "x < y > z", {}},
      // Characters beyond the basic plane are covered whole.
      {"\xF0\x9F\x98\x80<b>\xF0\x9F\x98\x80\xF0\x9F\x91\x8D</b>!",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x91\x8D!",
       {{4, 12, Style::bold, ""}}},
      // The tags a replaced span held are not read again.
      {"<b><b>x</b></b>", "<b>x</b>", {{0, 4, Style::bold, ""}}},
  };
  for (const auto& c : cases) {
    auto result = LUMUIHelper::linkString(c.markup, links);
    EXPECT_EQ(result.text, c.text) << c.markup;
    EXPECT_EQ(result.spans, c.spans) << c.markup;
  }
}
