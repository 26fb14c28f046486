// Builds archive bytes by hand, so that tests pin the binary archive format field by field
// instead of trusting the library that writes it. Little-endian x86-64 sizes; library
// version 18 is what Debian's boost 1.74 writes (and the newest it can read).
#pragma once

#include <cstdint>
#include <string>

namespace kiv::util::serialization::test {

class ArchiveBytes {
 public:
  static constexpr std::uint16_t kLibraryVersion = 18;

  // The header of flags 0: signature, library version, sizes of int, long, float, double,
  // and the endianness word.
  ArchiveBytes& header(std::uint16_t libraryVersion = kLibraryVersion) {
    str("serialization::archive");
    u16(libraryVersion);
    bytes_ += std::string("\x04\x08\x04\x08", 4);
    return u32(1);
  }
  // Written before the first object of a class: tracking level (not tracked), class version.
  ArchiveBytes& classInfo(std::uint32_t version) {
    u8(0);
    return u32(version);
  }
  ArchiveBytes& u8(std::uint8_t value) { return little(value, 1); }
  ArchiveBytes& boolean(bool value) { return u8(value ? 1 : 0); }
  ArchiveBytes& u16(std::uint16_t value) { return little(value, 2); }
  ArchiveBytes& u32(std::uint32_t value) { return little(value, 4); }
  ArchiveBytes& i32(std::int32_t value) { return little(static_cast<std::uint32_t>(value), 4); }
  ArchiveBytes& u64(std::uint64_t value) { return little(value, 8); }
  ArchiveBytes& i64(std::int64_t value) { return little(static_cast<std::uint64_t>(value), 8); }
  // A string: its length as a 64-bit count, then its bytes.
  ArchiveBytes& str(const std::string& text) {
    u64(text.size());
    bytes_ += text;
    return *this;
  }
  // A collection's element count (64-bit) and item version (32-bit).
  ArchiveBytes& collection(std::uint64_t count) {
    u64(count);
    return u32(0);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  ArchiveBytes& little(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return *this;
  }

  std::string bytes_;
};

}  // namespace kiv::util::serialization::test
