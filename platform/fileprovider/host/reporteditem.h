// What kivfpd takes from the items, pages and anchors that an extension reports over its link:
// checked where they enter, so that nothing the extension says names a path outside its domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::host {

struct ReportedItem {
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string filename;
  bool folder = false;
  // A package: a folder shown and fetched as one document (its type conforms to com.apple.package).
  bool package = false;
  std::optional<ItemVersion> version;
  std::optional<ContentPolicy> policy;
  // When its contents last changed, in seconds since 1970; none when not known.
  std::optional<double> modified;
  std::string reported;  // the item as reported, as JSON text
};

// The item, or none with `why` set: what the link's codec refuses (not an object, no identifier
// or parent, versions that are not base64, a name that is not one path component: empty, ".",
// "..", holding '/' or NUL, or longer than a name can be), or an item that is its own parent.
std::optional<ReportedItem> reportedItem(const wire::Json& json, std::string& why);

// The items of a list the extension reported ("items" of a page, "updated" of changes): those
// reportedItem takes, in order, and a line for the log for each it refused (and for a list that
// is not an array). An item whose identifier is the root's is left out.
std::vector<ReportedItem> reportedItems(const wire::Json& list, std::vector<std::string>& refusals);

// A page of an enumeration as the daemon takes it in.
struct ReportedPage {
  std::vector<ReportedItem> items;
  std::vector<std::string> refusals;  // lines for the log, as reportedItems gives them
  std::optional<std::string> next;    // the next page's bytes; none at the end
  bool malformedNext = false;         // a next page that is not base64 text: the page is refused
};
// The result of "enumerateItems".
ReportedPage reportedPage(const wire::Json& result);

// The reply to "enumerateItems" read from its frame's text without the page's JSON in between:
// the reply's id and what reportedPage gives of its result, for a reply in the form kivfpext
// writes it ({"id":N,"result":...} with every object's keys in order, once each, as dump()
// writes them). For any other text (another form, JSON that is malformed or nests deeper than
// wire::kMaxNestingDepth) std::nullopt: the reply is then read as any other message.
struct PageMessage {
  std::uint64_t id = 0;
  ReportedPage page;
};
std::optional<PageMessage> readPageMessage(std::string_view text);
// The id of a reply in that form, read from the start of its text alone; the reply may still
// be malformed.
std::optional<std::uint64_t> pageMessageId(std::string_view text);

// The byte strings of the link (versions, pages, anchors) travel in base64.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// A page or anchor as text for people: the 8-byte little-endian integer of ours, else its bytes
// in hex.
std::string describeMarker(const std::string& bytes);

}  // namespace kiv::platform::fileprovider::host
