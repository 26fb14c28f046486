// Short marked-up texts ("Read <b>this</b> and <help>our guide</help>") turned into text with
// styled spans and links, for prompts, feedback, clean-up and onboarding windows.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::ui {

// The text without its processed tags, and the spans that carry a style; the rest of the
// text has the base font and the label colour.
struct LinkString {
  enum class Style { bold, boldBrand, link };
  struct Span {
    std::size_t begin = 0;  // byte offsets into `text`
    std::size_t end = 0;
    Style style = Style::bold;
    std::string url;  // links only; empty for a link without an address
    bool operator==(const Span&) const = default;
  };
  std::string text;
  std::vector<Span> spans;
};

struct LUMUIHelper {
  // "<b>" is bold, "<bold-kiv-blue>" bold in the brand colour, "<no-url>" a link without an
  // address, any other tag a link to its address in `links`; a tag missing from `links` stays
  // in the text. Tags do not nest: a span opened and closed with different names ends the
  // processing, and the rest of the text stays as written. After the tags, "&lt;", "&gt;" and
  // "&amp;" become "<", ">" and "&" (see escaped()); any other "&" stays as written.
  static LinkString linkString(const std::string& text,
                               const std::map<std::string, std::optional<std::string>>& links);
  // `value` with "&", "<" and ">" written as entities, so that a name or path put into a marked-up
  // text shows as written and never opens or closes a tag.
  static std::string escaped(const std::string& value);
};

// Whether views are drawn in the dark appearance: the application's effective appearance, asked
// each time a colour is needed (false in the light appearance and wherever none is known).
bool inDarkMode();

}  // namespace kiv::ui
