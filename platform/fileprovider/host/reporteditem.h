// What kivfpd takes from the items, pages and anchors that an extension reports over its link:
// checked where they enter, so that nothing the extension says names a path outside its domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::host {

struct ReportedItem {
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string filename;
  bool folder = false;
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

// The byte strings of the link (versions, pages, anchors) travel in base64.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// A page or anchor as text for people: the 8-byte little-endian integer of ours, else its bytes
// in hex.
std::string describeMarker(const std::string& bytes);

}  // namespace kiv::platform::fileprovider::host
