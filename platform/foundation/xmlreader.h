// Reading XML that others made (packages' tables of contents, property lists, messages): libxml2
// tokenises the text in one pass without recursion, and the reader bounds the nesting and the
// number of elements as it goes, before anything deeper or larger is kept. Nothing outside the
// bytes is read: no network, no external DTD, no entity of the document's own (a declaration or a
// reference to one refuses the document); the five predefined entities and character references
// are decoded as usual.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::platform::xml {

struct Limits {
  // Elements open at once, the root counting 1.
  std::size_t maxDepth = 64;
  // Elements and attributes of the whole document.
  std::size_t maxNodes = std::size_t{1} << 20;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// What the reader reports, in document order. Element names carry their prefix ("p:name"); an
// element's character data may come in several pieces, interleaved with its children. A handler
// returns false to stop the reading with the reason it set in `error`.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool start(std::string_view name, Attributes attributes, std::string& error) = 0;
  virtual bool text(std::string_view chunk, std::string& error) = 0;
  virtual bool end(std::string& error) = 0;
};

// Reads one whole document. False with `error` set when it is not well-formed XML, goes beyond the
// limits, has a DTD of its own or refers to an entity of its own, or the handler stopped it.
bool read(std::string_view bytes, const Limits& limits, Handler& handler, std::string& error);

// One element with what it holds.
struct Element {
  std::string name;
  Attributes attributes;
  // The element's own character data, its pieces joined.
  std::string text;
  std::vector<Element> children;

  // The first child of that name; null when there is none.
  const Element* child(std::string_view childName) const;
  // The attribute's value; none when the element has no such attribute.
  std::optional<std::string_view> attribute(std::string_view attributeName) const;
};

// The document's root element, read as read() does.
std::optional<Element> parse(std::string_view bytes, const Limits& limits, std::string& error);

}  // namespace kiv::platform::xml

namespace kp = kiv::platform;
