#include "shared/IPC/messagebuffer.h"

#include <algorithm>

namespace kiv::ipc {

void MessageBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  const std::size_t grown = std::max(capacity, capacity_ * 2);
  // Left uninitialised: every byte up to size_ is written before it is read.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[grown]);
  if (size_ > 0) {
    std::memcpy(bytes.get(), bytes_.get(), size_);
  }
  bytes_ = std::move(bytes);
  capacity_ = grown;
}

}  // namespace kiv::ipc
