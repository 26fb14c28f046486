/*
 * Turns marked-up texts into plain text with styled byte ranges, and prepares values for use
 * inside such texts. linkString() scans from left to right, cuts out the tag pairs it knows and
 * records a span in the shortened text for each. Entities are decoded only after the tags are
 * gone, since a "<" made from "&lt;" would otherwise be read as a tag. Decoding shortens the text
 * again, so it moves the spans as well.
 */
#include "ui/Model/lumuihelper.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/core/application.h"

namespace kiv::ui {
namespace {

struct Tag {
  std::size_t begin;  // its "<"
  std::size_t end;    // after its ">"
  std::string name;
};

// The name is whatever stands between the opener and the next ">". With `closing` false a "</b>"
// is found too and gets the name "/b"; a following "</b>" does not match that, so linkString()
// stops there.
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

// Replaces the three entities of LUMUIHelper::escaped() by their characters, moving the spans
// with the text.
void decodeEntities(LinkString& result) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  const std::string& in = result.text;
  if (in.find('&') == std::string::npos) {
    return;
  }
  std::string out;
  out.reserve(in.size());
  // For "a&lt;b" the table becomes 0, 1, 2, 2, 2, 2, 3. The extra last slot serves a span that
  // ends where the text ends.
  std::vector<std::size_t> moved(in.size() + 1, 0);  // old offset -> new offset
  std::size_t i = 0;
  while (i < in.size()) {
    moved[i] = out.size();
    std::size_t length = 1;
    char c = in[i];
    if (c == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (in.compare(i, entity.size(), entity) == 0) {
          length = entity.size();
          c = character;
          break;
        }
      }
    }
    for (std::size_t k = 1; k < length; ++k) {
      moved[i + k] = out.size() + 1;
    }
    out.push_back(c);
    i += length;
  }
  moved[in.size()] = out.size();
  for (auto& span : result.spans) {
    span.begin = moved[span.begin];
    span.end = moved[span.end];
  }
  result.text = std::move(out);
}

}  // namespace

std::string LUMUIHelper::escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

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
      offset = close->end;
      continue;
    }
    // Copied first, because replace() rewrites the text it comes from. In "Read <b>this</b> now"
    // bytes 5 to 16 shrink to the four bytes of "this", which gives the span 5 to 9.
    std::string inner = out.substr(open->end, close->begin - open->end);
    out.replace(open->begin, close->end - open->begin, inner);
    span.begin = open->begin;
    span.end = open->begin + inner.size();
    result.spans.push_back(span);
    // Going on behind the inserted text keeps the spans in ascending order and free of overlaps.
    offset = span.end;
  }
  decodeEntities(result);
  return result;
}

bool inDarkMode() {
  return kiv::platform::ui::Application::shared().isDarkAppearance();
}

}  // namespace kiv::ui
