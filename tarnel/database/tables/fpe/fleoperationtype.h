// The kind of change a file-level event reports, stored as its number with the events of an
// extension operation.
#pragma once

#include <cstdint>

namespace kiv {

enum class FleOperationType : std::int32_t {
  Create = 0,
  Edit = 1,
  Delete = 2,
  Move = 3,
  BecameIgnored = 4,
  BecameNotIgnored = 5,
};

}  // namespace kiv
