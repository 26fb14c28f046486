// The engine's identifier of an item: one unsigned 64-bit number, ordered and hashable.
// IPC records carry it as i64; the root folder is 2.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace kiv {

class InodeId {
 public:
  constexpr InodeId() = default;
  constexpr explicit InodeId(std::uint64_t value) : value_(value) {}
  // IPC records carry inode ids as i64; the bits are kept as they are (-1 stays all ones).
  constexpr explicit InodeId(std::int64_t value) : value_(static_cast<std::uint64_t>(value)) {}
  constexpr explicit InodeId(int value) : value_(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) {}

  constexpr std::uint64_t get() const { return value_; }
  constexpr std::int64_t toIpc() const { return static_cast<std::int64_t>(value_); }

  constexpr auto operator<=>(const InodeId&) const = default;

 private:
  std::uint64_t value_ = 0;
};

inline std::ostream& operator<<(std::ostream& out, InodeId id) { return out << id.get(); }

// A list of i64 from an IPC record as inode ids.
inline std::vector<InodeId> toInodeIds(const std::vector<std::int64_t>& values) {
  return {values.begin(), values.end()};
}

}  // namespace kiv

template <>
struct std::hash<kiv::InodeId> {
  std::size_t operator()(kiv::InodeId id) const noexcept { return std::hash<std::uint64_t>()(id.get()); }
};
