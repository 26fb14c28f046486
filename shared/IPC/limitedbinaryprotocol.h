// The binary protocol of every Thrift channel of ours: Thrift's own, with our string and container
// limits, and type codes checked before they become enumerations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>

namespace kiv::ipc {

// Thrift's reader casts every type byte from the wire to TType or TMessageType and only then looks
// at it; a byte outside those enumerations is undefined behaviour (and aborts a sanitizer build).
// This protocol checks the bytes of message, field and container headers first and refuses unknown
// codes with TProtocolException(INVALID_DATA), also inside skip(). Every malformed header and every
// string or container over its limit is logged before the exception ends the message.
// Strings are limited to kMaxStringBytes, containers to kMaxContainerElements, method names to 256
// bytes; writes are strict (versioned headers), reads also accept the unversioned form.
class LimitedBinaryProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport> {
 public:
  using Base = apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>;
  using TMessageType = apache::thrift::protocol::TMessageType;
  using TType = apache::thrift::protocol::TType;

  explicit LimitedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

  // Hide the base class's readers so that skip(), which calls them on *this, checks as well.
  std::uint32_t readMessageBegin(std::string& name, TMessageType& messageType, std::int32_t& seqid);
  std::uint32_t readFieldBegin(std::string& name, TType& fieldType, std::int16_t& fieldId);
  std::uint32_t readMapBegin(TType& keyType, TType& valueType, std::uint32_t& size);
  std::uint32_t readListBegin(TType& elementType, std::uint32_t& size);
  std::uint32_t readSetBegin(TType& elementType, std::uint32_t& size);
  std::uint32_t readString(std::string& value);
  std::uint32_t readBinary(std::string& value);
  using Base::readBool;

  std::uint32_t readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                      std::int32_t& seqid) override;
  std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, std::int16_t& fieldId) override;
  std::uint32_t readMapBegin_virt(TType& keyType, TType& valueType, std::uint32_t& size) override;
  std::uint32_t readListBegin_virt(TType& elementType, std::uint32_t& size) override;
  std::uint32_t readSetBegin_virt(TType& elementType, std::uint32_t& size) override;
  std::uint32_t readString_virt(std::string& value) override;
  std::uint32_t readBinary_virt(std::string& value) override;
  std::uint32_t skip_virt(TType type) override;

 private:
  std::uint32_t readMethodName(std::string& name, std::int32_t size);
  std::uint32_t readContainerSize(std::uint32_t& size);
};

class LimitedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

}  // namespace kiv::ipc
