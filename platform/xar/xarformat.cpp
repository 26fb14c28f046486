/*
 * Turns the pieces of a package into bytes and back: big-endian integers, digests in raw or hex
 * form, and zlib streams held whole in memory. A Digest is fed by any number of updates and then
 * finished once. The free functions share no state, so a caller carries each result to the next
 * step itself.
 */
#include "platform/xar/xarformat.h"

#include <zlib.h>

#include <stdexcept>

namespace kiv::platform::xar::format {

const EVP_MD* digestFor(const std::string& style) {
  if (style == "sha256") {
    return EVP_sha256();
  }
  if (style == "sha512") {
    return EVP_sha512();
  }
  return nullptr;
}

std::string toHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3c becomes "3c".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

Digest::Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    throw std::runtime_error("no digest context");
  }
}

void Digest::update(const char* data, std::size_t n) {
  EVP_DigestUpdate(ctx_.get(), data, n);
}

std::string Digest::finishRaw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the context, so no update or second finish may follow. n becomes the real
  // length, 32 for SHA-256.
  EVP_DigestFinal_ex(ctx_.get(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Digest::finishHex() {
  const auto raw = finishRaw();
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Most significant byte first: 01 02 gives 1, then 1 * 256 + 2 = 258. Past 8 bytes the leading
// ones would be shifted out.
std::uint64_t readBig(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

void appendBig(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

std::optional<std::string> inflateAll(const std::string& compressed, std::uint64_t maxBytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - z.avail_out;
    // Tested before the append, so out never grows past maxBytes however far a small input
    // expands.
    if (out.size() + produced > maxBytes) {
      status = Z_DATA_ERROR;
      break;
    }
    out.append(buffer, produced);
    if (status == Z_BUF_ERROR && z.avail_in == 0) {
      break;  // the input ended before the stream did
    }
  }
  inflateEnd(&z);
  // Bytes left over after the stream's end count as damage too.
  if (status != Z_STREAM_END || z.avail_in != 0) {
    return std::nullopt;
  }
  return out;
}

std::string deflateAll(const std::string& data, int level) {
  // compressBound is the worst case for this size; compress2 then lowers length to what it used
  // and the resize drops the rest.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("cannot compress");
  }
  out.resize(length);
  return out;
}

}  // namespace kiv::platform::xar::format
