// The listing the enumeration service answers with: a container's items, page by page, as the
// extension's enumerators deliver them, and the service's own error. The control tool reads the
// same records back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::marmo {

struct Item {
  std::uint64_t inodeId = 0;
  std::string itemName;
  bool operator==(const Item&) const = default;
};

struct PagedItems {
  std::int64_t page = 0;
  std::vector<Item> items;
  std::uint64_t itemCount = 0;
  bool operator==(const PagedItems&) const = default;
};

struct EnumeratedItems {
  std::uint64_t totalItems = 0;
  std::uint64_t totalPages = 0;
  std::vector<PagedItems> pages;
  bool operator==(const EnumeratedItems&) const = default;
};

// The enumeration service's error; not the engine interface's enumeration error.
struct EnumerationError {
  enum class Kind { invalidItemIdentifier };
  Kind kind = Kind::invalidItemIdentifier;
  std::string message;

  static EnumerationError invalidItemIdentifier(std::string message) {
    return EnumerationError{Kind::invalidItemIdentifier, std::move(message)};
  }
};

// Pretty-printed JSON (two spaces, one member per line), members in the records' order.
std::string encode(const EnumeratedItems& listing);
// None when the text is not JSON or a record lacks a key or has one of another kind (a number out
// of its range included); `error`, when given, then says which and where. Keys the records do not
// know are ignored.
std::optional<EnumeratedItems> decode(const std::string& text, std::string* error = nullptr);

}  // namespace kiv::marmo
