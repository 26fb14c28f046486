// The parts of the package format that the reader and the writer share: the header's layout,
// digests and zlib streams.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kiv::platform::xar::format {

inline constexpr std::uint32_t kMagic = 0x78617221;  // "xar!"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kFixedHeaderBytes = 28;
// Bytes read, (de)compressed or written at a time.
inline constexpr std::size_t kChunkBytes = 1 << 20;
// The checksum algorithm named after the fixed header, the only kind this format uses here.
inline constexpr std::uint32_t kChecksumNamed = 3;
inline constexpr char kEncodingStored[] = "application/octet-stream";
inline constexpr char kEncodingZlib[] = "application/x-gzip";

// The digest algorithm of a checksum style; null for a style not accepted.
const EVP_MD* digestFor(const std::string& style);

std::string toHex(const unsigned char* bytes, std::size_t n);

// A running digest.
class Digest {
 public:
  explicit Digest(const EVP_MD* md);
  void update(const char* data, std::size_t n);
  std::string finishRaw();
  std::string finishHex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::uint64_t readBig(const unsigned char* p, int bytes);
void appendBig(std::string& out, std::uint64_t value, int bytes);

// The whole zlib stream inflated; none when it is damaged, does not end, or would exceed maxBytes.
std::optional<std::string> inflateAll(const std::string& compressed, std::uint64_t maxBytes);
std::string deflateAll(const std::string& data, int level);

}  // namespace kiv::platform::xar::format
