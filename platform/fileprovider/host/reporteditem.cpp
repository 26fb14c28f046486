#include "platform/fileprovider/host/reporteditem.h"

#include "platform/fileprovider/host/linkcodec.h"
#include "platform/foundation/uti.h"

namespace kiv::platform::fileprovider::host {

std::string encodeBase64(std::string_view bytes) {
  return link::base64Encode(bytes);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  return link::base64Decode(text);
}

std::string describeMarker(const std::string& bytes) {
  if (bytes.size() == 8) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return std::to_string(static_cast<std::int64_t>(value));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

std::optional<ReportedItem> reportedItem(const wire::Json& json, std::string& why) {
  std::shared_ptr<const link::LinkItem> checked;
  try {
    checked = link::itemFromJson(json);
  } catch (const link::CodecError& e) {
    why = e.what();
    return std::nullopt;
  }
  if (checked->identifier == checked->parent) {
    why = "the item " + checked->identifier + " is its own parent";
    return std::nullopt;
  }
  ReportedItem item;
  item.identifier = checked->identifier;
  item.parent = checked->parent;
  item.filename = checked->name;
  item.folder = checked->type.value_or("") == uti::kFolder;
  item.version = checked->version;
  item.policy = checked->policy;
  // 0 is the engine's word for a time it does not know.
  if (checked->modified && secondsSince1970(*checked->modified) > 0) {
    item.modified = secondsSince1970(*checked->modified);
  }
  item.reported = json.dump();
  return item;
}

}  // namespace kiv::platform::fileprovider::host
