/*
 * Turns text with simple tags into plain text plus styled spans. linkString() scans from left to
 * right, pairing tags through nextTag(), and cuts each recognised pair out of its own result
 * string, so span offsets count bytes of the stripped text.
 */
#include "ui/lumuihelper.h"

#include <string_view>

namespace kiv::ui {
namespace {

struct Tag {
  std::size_t begin;  // its "<"
  std::size_t end;    // after its ">"
  std::string name;
};

// The name is whatever stands between the opener and the next ">", so a search for an opening tag
// may also return a closing one, its name starting with "/".
std::optional<Tag> nextTag(const std::string& text, std::size_t offset, bool closing) {
  const std::string_view opener = closing ? "</" : "<";
  auto begin = text.find(opener, offset);
  if (begin == std::string::npos) {
    return std::nullopt;
  }
  auto close = text.find('>', begin + opener.size());
  if (close == std::string::npos) {
    return std::nullopt;
  }
  return Tag{begin, close + 1, text.substr(begin + opener.size(), close - begin - opener.size())};
}

}  // namespace

LinkString LUMUIHelper::linkString(const std::string& text,
                                   const std::map<std::string, std::optional<std::string>>& links) {
  LinkString result{text, {}};
  std::string& out = result.text;
  std::size_t offset = 0;
  while (true) {
    auto open = nextTag(out, offset, false);
    if (!open) {
      break;
    }
    // The first closing tag must carry the opener's name; a different tag nested inside ends the
    // scan and the rest stays as written.
    auto close = nextTag(out, open->end, true);
    if (!close || close->name != open->name) {
      break;
    }
    LinkString::Span span;
    if (open->name == "b") {
      span.style = LinkString::Style::bold;
    } else if (open->name == "no-url") {
      span.style = LinkString::Style::link;
    } else if (open->name == "bold-kiv-blue") {
      span.style = LinkString::Style::boldBrand;
    } else if (auto link = links.find(open->name); link != links.end()) {
      span.style = LinkString::Style::link;
      span.url = link->second.value_or("");
    } else {
      // An unknown name keeps its tags in the text.
      offset = close->end;
      continue;
    }
    // A "b" pair at offset 2 around "hi" has its inner text at 5 to 7; the span becomes 2 to 4 and
    // the scan resumes at 4.
    std::string inner = out.substr(open->end, close->begin - open->end);
    out.replace(open->begin, close->end - open->begin, inner);
    span.begin = open->begin;
    span.end = open->begin + inner.size();
    result.spans.push_back(span);
    offset = span.end;
  }
  return result;
}

}  // namespace kiv::ui
