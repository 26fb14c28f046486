// The File Provider operation last applied to an item, recorded per item and stored as its
// number.
#pragma once

#include <cstdint>

namespace kiv {

enum class FpeOperationType : std::int32_t {
  Create = 1,  // needs the system id of the new item
  Edit = 2,
  RenameOrMove = 3,
  EditWithRenameOrMove = 4,
  Delete = 5,
};

}  // namespace kiv
