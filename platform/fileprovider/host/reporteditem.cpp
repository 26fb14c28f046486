#include "platform/fileprovider/host/reporteditem.h"

#include <boost/beast/core/detail/base64.hpp>

#include "platform/foundation/uti.h"

namespace kiv::platform::fileprovider::host {

namespace base64 = boost::beast::detail::base64;

std::string encodeBase64(std::string_view bytes) {
  std::string text(base64::encoded_size(bytes.size()), '\0');
  text.resize(base64::encode(text.data(), bytes.data(), bytes.size()));
  return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // The decoder stops at the padding; anything else it stops at is not base64.
  std::size_t length = text.size();
  for (int i = 0; i < 2 && length > 0 && text[length - 1] == '='; ++i) {
    --length;
  }
  std::string bytes(base64::decoded_size(text.size()), '\0');
  const auto [written, read] = base64::decode(bytes.data(), text.data(), length);
  if (read != length) {
    return std::nullopt;
  }
  bytes.resize(written);
  return bytes;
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
  if (!json.is_object()) {
    why = "an item that is not an object";
    return std::nullopt;
  }
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
      return std::nullopt;
    }
    return found->get<std::string>();
  };
  ReportedItem item;
  const auto identifier = text("identifier");
  const auto parent = text("parent");
  const auto filename = text("filename");
  if (!identifier || identifier->empty() || !parent || parent->empty() || !filename) {
    why = "an item without an identifier, a parent or a name";
    return std::nullopt;
  }
  item.identifier = *identifier;
  item.parent = *parent;
  item.filename = *filename;
  if (!wire::isPathComponent(item.filename)) {
    why = "the item " + item.identifier + " has a name that is not one path component";
    return std::nullopt;
  }
  if (item.identifier == item.parent) {
    why = "the item " + item.identifier + " is its own parent";
    return std::nullopt;
  }
  item.folder = text("contentType").value_or("") == uti::kFolder;
  if (const auto version = json.find("version"); version != json.end() && !version->is_null()) {
    const auto content =
        version->is_object() && version->contains("content") && (*version)["content"].is_string()
            ? decodeBase64((*version)["content"].get<std::string>())
            : std::nullopt;
    const auto metadata =
        version->is_object() && version->contains("metadata") && (*version)["metadata"].is_string()
            ? decodeBase64((*version)["metadata"].get<std::string>())
            : std::nullopt;
    if (!content || !metadata) {
      why = "the item " + item.identifier + " has a malformed version";
      return std::nullopt;
    }
    item.version = ItemVersion{*content, *metadata};
  }
  item.json = json;
  return item;
}

}  // namespace kiv::platform::fileprovider::host
