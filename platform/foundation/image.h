// Images as the application's views hold them: decoded from bytes (PNG, by its header) or a named
// system image such as the folder image or the icon of a content type. A decoded image keeps its
// bytes, shared between copies, and can be found again by its key while any copy lives, so that a
// view can name it in a property and the backend draw its pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

class Image {
 public:
  // The image of the bytes: a PNG whose signature and header chunk (with its checksum) are sound
  // and whose sizes are not zero. Nothing for anything else.
  static std::optional<Image> fromData(std::string_view bytes);
  // A system image by name, of no known size.
  static Image named(std::string name);
  // The system's folder image.
  static Image folder();
  // The icon the system shows for files of the content type: a small table from what the type
  // conforms to (image, movie, audio, PDF, text, archive, office documents) to an icon, and a
  // generic document icon for the rest.
  static Image iconForContentType(std::string_view contentType);

  // PNG bytes of an RGBA picture (4 bytes a pixel, rows top first), stored uncompressed.
  static std::string encodePng(std::uint32_t width, std::uint32_t height, std::string_view rgba);

  bool isNamed() const { return !name_.empty(); }
  // The system image's name; empty for decoded bytes.
  const std::string& name() const { return name_; }
  // In pixels; 0 for a named image.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The PNG bytes of a decoded image; empty for a named one.
  std::string_view data() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  // "png:" and a digest of the bytes for a decoded image, empty for a named one.
  const std::string& key() const { return key_; }
  // The bytes of the decoded image with the key while a copy of it lives; nothing otherwise.
  static std::shared_ptr<const std::string> dataForKey(std::string_view key);

  bool operator==(const Image& other) const {
    return name_ == other.name_ && key_ == other.key_ && width_ == other.width_ && height_ == other.height_;
  }

 private:
  Image() = default;
  std::string name_;
  std::string key_;
  std::shared_ptr<const std::string> data_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace kiv::platform
