/*
 * Reads just enough of a PNG to learn its size, writes uncompressed PNGs, and maps content types
 * to icon names. Reading checks the signature and header chunk, hashes all the bytes into a key
 * and looks it up in a process-wide registry, so equal bytes share one buffer. The registry holds
 * weak references under a mutex: the images own the bytes, and a key stops resolving when the last
 * owner goes. Pixel data is neither decoded nor checked.
 */
#include "platform/foundation/image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "platform/foundation/uti.h"

namespace kiv::platform {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The CRC-32 that PNG chunks carry, one bit at a time. 0u - (crc & 1u) is all ones when the low
// bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t pngCrc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The caller must have checked that four bytes exist from at onward. The unsigned char cast keeps
// bytes above 0x7F from sign-extending over the higher bits.
std::uint32_t readBig32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void appendBig32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

void appendChunk(std::string& png, std::string_view type, std::string_view data) {
  appendBig32(png, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so those two are joined first.
  std::string body(type);
  body.append(data);
  png += body;
  appendBig32(png, pngCrc32(body));
}

// zlib data in stored (uncompressed) blocks.
std::string zlibStored(std::string_view raw) {
  std::string out = {0x78, 0x01};
  std::size_t at = 0;
  // Runs at least once, so empty input still gets a final block. The length field has 16 bits:
  // 70000 bytes become blocks of 65535 and 4465, and only the second carries the final flag.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    out += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, which closes a zlib stream.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  appendBig32(out, (b << 16) | a);
  return out;
}

struct IconRow {
  std::string_view conformsTo;
  std::string_view icon;
};
// Most specific first: the first row the type conforms to names its icon.
constexpr std::array kIcons = {
    IconRow{"public.folder", "icon.folder"},
    IconRow{"com.apple.package", "icon.package"},
    IconRow{"public.image", "icon.image"},
    IconRow{"public.movie", "icon.movie"},
    IconRow{"public.audio", "icon.audio"},
    IconRow{"com.adobe.pdf", "icon.pdf"},
    IconRow{"public.source-code", "icon.source"},
    IconRow{"public.text", "icon.text"},
    IconRow{"public.archive", "icon.archive"},
    IconRow{"org.openxmlformats.wordprocessingml.document", "icon.word"},
    IconRow{"com.microsoft.word.doc", "icon.word"},
    IconRow{"org.openxmlformats.spreadsheetml.sheet", "icon.spreadsheet"},
    IconRow{"com.microsoft.excel.xls", "icon.spreadsheet"},
    IconRow{"org.openxmlformats.presentationml.presentation", "icon.presentation"},
    IconRow{"com.microsoft.powerpoint.ppt", "icon.presentation"},
};

// Decoded images by key, while a copy lives: views name them in properties, the backend draws them.
struct ImageRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<const std::string>, std::less<>> byKey;
};

ImageRegistry& imageRegistry() {
  // Never deleted, so images used while the program shuts down still find it.
  static auto* registry = new ImageRegistry;
  return *registry;
}

// FNV-1a over the bytes, twice with different bases: a key that two pictures share by chance is
// out of reach in practice.
std::string imageKeyOf(std::string_view bytes) {
  std::uint64_t a = 0xcbf29ce484222325ull;
  std::uint64_t b = 0x84222325cbf29ce4ull;
  for (const unsigned char c : bytes) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
  }
  char text[48];
  std::snprintf(text, sizeof text, "png:%016llx%016llx-%zu", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), bytes.size());
  return text;
}

}  // namespace

std::shared_ptr<const std::string> Image::dataForKey(std::string_view key) {
  ImageRegistry& registry = imageRegistry();
  const std::lock_guard lock(registry.mutex);
  const auto it = registry.byKey.find(key);
  // An entry can outlast its bytes until it is swept, so a key that is found may still give null.
  // A non-null result keeps the bytes alive after the mutex is released.
  return it == registry.byKey.end() ? nullptr : it->second.lock();
}

std::optional<Image> Image::fromData(std::string_view bytes) {
  // Signature, then IHDR: length (13), type, 13 bytes of data, checksum.
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;
  // Comes before any read: with at least 33 bytes, all the fixed offsets used below lie inside the
  // input.
  if (bytes.size() < kHeaderEnd || bytes.substr(0, 8) != kPngSignature) {
    return std::nullopt;
  }
  if (readBig32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  if (pngCrc32(bytes.substr(12, 4 + 13)) != readBig32(bytes, 12 + 4 + 13)) {
    return std::nullopt;
  }
  const std::uint32_t width = readBig32(bytes, 16);
  const std::uint32_t height = readBig32(bytes, 20);
  // The format allows at most 2^31 - 1 in each direction.
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    return std::nullopt;
  }
  Image image;
  image.width_ = width;
  image.height_ = height;
  image.key_ = imageKeyOf(bytes);
  ImageRegistry& registry = imageRegistry();
  const std::lock_guard lock(registry.mutex);
  auto& entry = registry.byKey[image.key_];
  // Null both for a new key and for one whose last copy is gone; either is filled below. Lookup
  // and filling share one hold of the mutex, so two threads given the same bytes end up with one
  // buffer.
  image.data_ = entry.lock();
  if (!image.data_) {
    image.data_ = std::make_shared<const std::string>(bytes);
    entry = image.data_;
    // Forget pictures no copy holds any more, now and then.
    if (registry.byKey.size() % 64 == 0) {
      // The entry just filled survives the sweep because image.data_ already owns its bytes.
      std::erase_if(registry.byKey, [](const auto& kept) { return kept.second.expired(); });
    }
  }
  return image;
}

Image Image::named(std::string name) {
  Image image;
  image.name_ = std::move(name);
  return image;
}

Image Image::folder() {
  return named("icon.folder");
}

Image Image::iconForContentType(std::string_view contentType) {
  // Row order decides when a type conforms to several rows: a Python script is both source code
  // and text, and the source row is met first.
  for (const auto& row : kIcons) {
    if (uti::conformsTo(contentType, row.conformsTo)) {
      return named(std::string(row.icon));
    }
  }
  return named("icon.document");
}

std::string Image::encodePng(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // Each row has one extra byte for its filter type: width 3 and height 2 give two rows of 13
  // bytes, 26 in all.
  raw.reserve((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    const std::size_t at = y * row;
    if (at < rgba.size()) {
      raw.append(rgba.substr(at, row));
    }
    raw.resize((row + 1) * (y + 1), '\0');  // rows the picture lacks are transparent
  }
  std::string png(kPngSignature);
  std::string header;
  appendBig32(header, width);
  appendBig32(header, height);
  header += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter, no interlace
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", zlibStored(raw));
  appendChunk(png, "IEND", "");
  return png;
}

}  // namespace kiv::platform
