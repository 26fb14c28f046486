// A growable byte buffer that a whole message is encoded into before it is written: the
// transport under TBinaryProtocolT<MessageBuffer>, whose writes become inline copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

namespace kiv::ipc {

// Write-only; reading from it throws as from any transport without reads. Grows by doubling, so a
// caller that reserves the message's size up front copies every byte once.
class MessageBuffer : public apache::thrift::transport::TVirtualTransport<MessageBuffer> {
 public:
  explicit MessageBuffer(std::size_t capacity = 0) { reserve(capacity); }

  bool isOpen() const override { return true; }

  void write(const std::uint8_t* buf, std::uint32_t len) {
    if (len > capacity_ - size_) {
      reserve(size_ + len);
    }
    std::memcpy(bytes_.get() + size_, buf, len);
    size_ += len;
  }

  // Room for `capacity` bytes in all, and at least twice the current room when it has to grow.
  void reserve(std::size_t capacity);

  // Forgets what was written; the room stays.
  void clear() { size_ = 0; }

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The binary protocol our channels write (strict, versioned headers), straight into a buffer.
using MessageBufferProtocol = apache::thrift::protocol::TBinaryProtocolT<MessageBuffer>;

}  // namespace kiv::ipc
