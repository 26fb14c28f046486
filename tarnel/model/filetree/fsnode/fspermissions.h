// The owner permission bits of a node (readable, writable, executable) as one 16-bit word.
#pragma once

#include <cstdint>

namespace boost::serialization {
class access;
}

namespace kiv {

class FSPermissions {
 public:
  static constexpr std::uint16_t kExecutable = 0x40;
  static constexpr std::uint16_t kMutable = 0x80;
  static constexpr std::uint16_t kReadable = 0x100;
  static constexpr std::uint16_t kNewFileBits = kReadable | kMutable;                  // 0600
  static constexpr std::uint16_t kNewFolderBits = kReadable | kMutable | kExecutable;  // 0700

  constexpr FSPermissions() = default;
  constexpr explicit FSPermissions(std::uint16_t bits) : bits_(bits) {}

  constexpr std::uint16_t getBits() const { return bits_; }
  constexpr bool has(std::uint16_t mask) const { return (bits_ & mask) == mask; }
  // Sets or clears only the bits of `mask`.
  constexpr void set(std::uint16_t mask, bool on) {
    bits_ = static_cast<std::uint16_t>(on ? (bits_ | mask) : (bits_ & ~mask));
  }

  constexpr bool operator==(const FSPermissions&) const = default;

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);

  std::uint16_t bits_ = 0;
};

}  // namespace kiv
