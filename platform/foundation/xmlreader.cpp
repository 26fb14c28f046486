#include "platform/foundation/xmlreader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kiv::platform::xml {

namespace {

// The text is handed to the parser in pieces of this size, so that a refusal stops it early.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Where one read() stands; the parser's callbacks get it as their user data.
struct Reading {
  Reading(const Limits& l, Handler& h) : limits(l), handler(h) {}

  xmlParserCtxtPtr parser = nullptr;
  const Limits& limits;
  Handler& handler;
  std::size_t depth = 0;
  std::size_t nodes = 0;
  bool stopped = false;
  std::string error;

  void stop(std::string why) {
    if (!stopped) {
      stopped = true;
      error = std::move(why);
    }
    xmlStopParser(parser);
  }
};

Reading& readingOf(void* data) {
  return *static_cast<Reading*>(data);
}

std::string text(const xmlChar* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

std::string qualified(const xmlChar* prefix, const xmlChar* localName) {
  return prefix == nullptr ? text(localName) : text(prefix) + ":" + text(localName);
}

void onStart(void* data, const xmlChar* localName, const xmlChar* prefix, const xmlChar* /*uri*/,
             int /*namespaceCount*/, const xmlChar** /*namespaces*/, int attributeCount, int /*defaulted*/,
             const xmlChar** attributes) {
  Reading& r = readingOf(data);
  if (r.stopped) {
    return;
  }
  if (++r.depth > r.limits.maxDepth) {
    r.stop("the document nests elements more than " + std::to_string(r.limits.maxDepth) + " deep");
    return;
  }
  r.nodes += 1 + static_cast<std::size_t>(std::max(attributeCount, 0));
  if (r.nodes > r.limits.maxNodes) {
    r.stop("the document has more than " + std::to_string(r.limits.maxNodes) + " elements and attributes");
    return;
  }
  Attributes list;
  list.reserve(static_cast<std::size_t>(std::max(attributeCount, 0)));
  // Five pointers each: local name, prefix, namespace, value and the value's end.
  for (int i = 0; i < attributeCount; ++i) {
    const xmlChar* const* a = attributes + 5 * i;
    list.emplace_back(qualified(a[1], a[0]), std::string(reinterpret_cast<const char*>(a[3]),
                                                         static_cast<std::size_t>(a[4] - a[3])));
  }
  std::string why;
  if (!r.handler.start(qualified(prefix, localName), std::move(list), why)) {
    r.stop(std::move(why));
  }
}

void onEnd(void* data, const xmlChar* /*localName*/, const xmlChar* /*prefix*/, const xmlChar* /*uri*/) {
  Reading& r = readingOf(data);
  if (r.stopped) {
    return;
  }
  --r.depth;
  std::string why;
  if (!r.handler.end(why)) {
    r.stop(std::move(why));
  }
}

void onText(void* data, const xmlChar* chunk, int length) {
  Reading& r = readingOf(data);
  if (r.stopped || length <= 0) {
    return;
  }
  std::string why;
  if (!r.handler.text(
          std::string_view(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(length)), why)) {
    r.stop(std::move(why));
  }
}

// Every declaration of the document's own DTD: none of the formats we read has one, and an entity
// of its own is the way to make a small text expand or reach outside.
void onEntityDeclaration(void* data, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
  readingOf(data).stop("the document declares the entity " + text(name));
}
void onUnparsedEntityDeclaration(void* data, const xmlChar* name, const xmlChar*, const xmlChar*,
                                 const xmlChar*) {
  readingOf(data).stop("the document declares the entity " + text(name));
}
void onNotationDeclaration(void* data, const xmlChar* name, const xmlChar*, const xmlChar*) {
  readingOf(data).stop("the document declares the notation " + text(name));
}
void onAttributeDeclaration(void* data, const xmlChar* element, const xmlChar*, int, int, const xmlChar*,
                            xmlEnumerationPtr tree) {
  xmlFreeEnumeration(tree);  // ours to free, as the callback's contract says
  readingOf(data).stop("the document declares attributes of " + text(element));
}
void onElementDeclaration(void* data, const xmlChar* name, int, xmlElementContentPtr) {
  readingOf(data).stop("the document declares the element " + text(name));
}
xmlEntityPtr onGetEntity(void*, const xmlChar*) {
  return nullptr;  // the predefined entities never come here
}
void onReference(void* data, const xmlChar* name) {
  readingOf(data).stop("the document refers to the entity " + text(name));
}
void onError(void* data, xmlErrorPtr problem) {
  Reading& r = readingOf(data);
  if (problem == nullptr || problem->level < XML_ERR_ERROR || r.stopped) {
    return;
  }
  std::string message = problem->message != nullptr ? problem->message : "not well-formed";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  r.stop("line " + std::to_string(problem->line) + ": " + message);
}

xmlSAXHandler handlers() {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = onStart;
  sax.endElementNs = onEnd;
  sax.characters = onText;
  sax.ignorableWhitespace = onText;
  sax.cdataBlock = onText;
  sax.entityDecl = onEntityDeclaration;
  sax.unparsedEntityDecl = onUnparsedEntityDeclaration;
  sax.notationDecl = onNotationDeclaration;
  sax.attributeDecl = onAttributeDeclaration;
  sax.elementDecl = onElementDeclaration;
  sax.getEntity = onGetEntity;
  sax.getParameterEntity = onGetEntity;
  sax.reference = onReference;
  sax.serror = onError;
  // No externalSubset or resolveEntity: nothing outside the bytes is ever loaded.
  return sax;
}

struct ParserFree {
  void operator()(xmlParserCtxtPtr parser) const {
    // The parser keeps a document of its own for the entities a DTD declares, even for a reader
    // of events; it is not freed with the parser.
    if (parser->myDoc != nullptr) {
      xmlFreeDoc(parser->myDoc);
      parser->myDoc = nullptr;
    }
    xmlFreeParserCtxt(parser);
  }
};

// Builds the tree of elements that parse() returns.
class TreeBuilder : public Handler {
 public:
  bool start(std::string_view name, Attributes attributes, std::string&) override {
    Element* element = nullptr;
    if (open_.empty()) {
      element = &root_.emplace();
    } else {
      // Only the open element's own children move here; none of them is open.
      element = &open_.back()->children.emplace_back();
    }
    element->name = std::string(name);
    element->attributes = std::move(attributes);
    open_.push_back(element);
    return true;
  }
  bool text(std::string_view chunk, std::string&) override {
    open_.back()->text.append(chunk);
    return true;
  }
  bool end(std::string&) override {
    open_.pop_back();
    return true;
  }
  std::optional<Element> take() { return std::move(root_); }

 private:
  std::optional<Element> root_;
  std::vector<Element*> open_;
};

}  // namespace

bool read(std::string_view bytes, const Limits& limits, Handler& handler, std::string& error) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  if (bytes.empty()) {
    error = "the document is empty";
    return false;
  }
  Reading reading(limits, handler);
  xmlSAXHandler sax = handlers();
  // The first bytes tell the parser the document's encoding.
  const std::size_t head = std::min<std::size_t>(bytes.size(), 4);
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(
      xmlCreatePushParserCtxt(&sax, &reading, bytes.data(), static_cast<int>(head), nullptr));
  if (!parser) {
    error = "no memory for the XML parser";
    return false;
  }
  reading.parser = parser.get();
  // No network, no external DTD, no entity substitution (the options left out); the parser's own
  // nesting limit stays (no XML_PARSE_HUGE).
  xmlCtxtUseOptions(parser.get(),
                    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  for (std::size_t at = head; !reading.stopped;) {
    const std::size_t n = std::min(kChunkBytes, bytes.size() - at);
    const bool last = at + n == bytes.size();
    xmlParseChunk(parser.get(), bytes.data() + at, static_cast<int>(n), last ? 1 : 0);
    at += n;
    if (last) {
      break;
    }
  }
  if (!reading.stopped && (parser->wellFormed == 0 || parser->errNo != XML_ERR_OK)) {
    reading.error = "the document is not well-formed XML";
    reading.stopped = true;
  }
  if (!reading.stopped && reading.depth != 0) {
    reading.error = "the document ends inside an element";
    reading.stopped = true;
  }
  if (reading.stopped) {
    error = reading.error;
    return false;
  }
  return true;
}

std::optional<Element> parse(std::string_view bytes, const Limits& limits, std::string& error) {
  TreeBuilder builder;
  if (!read(bytes, limits, builder, error)) {
    return std::nullopt;
  }
  auto root = builder.take();
  if (!root) {
    error = "the document has no element";
  }
  return root;
}

const Element* Element::child(std::string_view childName) const {
  for (const Element& c : children) {
    if (c.name == childName) {
      return &c;
    }
  }
  return nullptr;
}

std::optional<std::string_view> Element::attribute(std::string_view attributeName) const {
  for (const auto& [key, value] : attributes) {
    if (key == attributeName) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

}  // namespace kiv::platform::xml
