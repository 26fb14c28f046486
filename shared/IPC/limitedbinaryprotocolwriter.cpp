// The protocol's writers: the base class's bytes, put straight into the message-bounded
// transport's buffer when it has room.
#include "shared/IPC/limitedbinaryprotocol.h"

#include <cstring>
#include <limits>

#include "shared/IPC/messageboundedtransport.h"

namespace kiv::ipc {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
namespace proto = apache::thrift::protocol;

// Offers the piece to the bounded transport's buffer first and writes it through trans_ when there
// is no such transport or the buffer declines. The fallback sends the whole piece, so a declining
// writeBuffered must have taken none of it.
inline void LimitedBinaryProtocol::put(const void* bytes, std::uint32_t len) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  if (bounded_ == nullptr || !bounded_->writeBuffered(data, len)) {
    trans_->write(data, len);
  }
}

// The cast to unsigned keeps the bit pattern, so 1 goes out as 00 00 00 01 and -1 as FF FF FF FF.
inline void LimitedBinaryProtocol::putI32(std::int32_t value) {
  const std::uint32_t wire = proto::TNetworkBigEndian::toWire32(static_cast<std::uint32_t>(value));
  put(&wire, 4);
}

std::uint32_t LimitedBinaryProtocol::writeMessageBegin_virt(const std::string& name, TMessageType messageType,
                                                            std::int32_t seqid) {
  if (!strict_write_) {
    return Base::writeMessageBegin(name, messageType, seqid);
  }
  const auto size = static_cast<std::uint32_t>(name.size());
  const std::uint32_t result = 12 + size;  // as the base class counts, also for the longest names
  std::uint8_t header[12 + kMaxMethodNameBytes];
  // A name too long for the array goes out in pieces, with the bytes in the same order. The test
  // uses the full size, not the copy narrowed to 32 bits.
  if (name.size() > sizeof header - 12) {
    putI32(static_cast<std::int32_t>(VERSION_1) | static_cast<std::int32_t>(messageType));
    writeString_virt(name);
    putI32(seqid);
    return result;
  }
  // The version and type, the name and the sequence number in one piece.
  const std::uint32_t words[3] = {proto::TNetworkBigEndian::toWire32(static_cast<std::uint32_t>(VERSION_1) |
                                                                     static_cast<std::uint32_t>(messageType)),
                                  proto::TNetworkBigEndian::toWire32(size),
                                  proto::TNetworkBigEndian::toWire32(static_cast<std::uint32_t>(seqid))};
  // The name varies in length, so the sequence number is copied separately behind it. For "ping"
  // the first two words fill bytes 0 to 7, the name 8 to 11 and the number 12 to 15, which makes
  // 16 in all.
  std::memcpy(header, words, 8);
  std::memcpy(header + 8, name.data(), size);
  std::memcpy(header + 8 + size, &words[2], 4);
  put(header, result);
  return result;
}

// The field's name is not sent; type and id stand for it. Field 1 of type T_I32 becomes 08 00 01.
std::uint32_t LimitedBinaryProtocol::writeFieldBegin_virt(const char*, TType fieldType,
                                                          std::int16_t fieldId) {
  const std::uint16_t id = proto::TNetworkBigEndian::toWire16(static_cast<std::uint16_t>(fieldId));
  std::uint8_t header[3] = {static_cast<std::uint8_t>(fieldType)};
  // Copied with memcpy because header + 1 need not be aligned for a 16-bit store.
  std::memcpy(header + 1, &id, 2);
  put(header, 3);
  return 3;
}

// A lone type byte: no field id follows it, unlike a field's header.
std::uint32_t LimitedBinaryProtocol::writeFieldStop_virt() {
  return writeByte_virt(static_cast<std::int8_t>(proto::T_STOP));
}

std::uint32_t LimitedBinaryProtocol::writeMapBegin_virt(TType keyType, TType valueType, std::uint32_t size) {
  const std::uint8_t types[2] = {static_cast<std::uint8_t>(keyType), static_cast<std::uint8_t>(valueType)};
  put(types, 2);
  putI32(static_cast<std::int32_t>(size));
  return 6;
}

std::uint32_t LimitedBinaryProtocol::writeListBegin_virt(TType elementType, std::uint32_t size) {
  writeByte_virt(static_cast<std::int8_t>(elementType));
  putI32(static_cast<std::int32_t>(size));
  return 5;
}

std::uint32_t LimitedBinaryProtocol::writeSetBegin_virt(TType elementType, std::uint32_t size) {
  return writeListBegin_virt(elementType, size);
}

std::uint32_t LimitedBinaryProtocol::writeBool_virt(bool value) {
  return writeByte_virt(value ? 1 : 0);
}

std::uint32_t LimitedBinaryProtocol::writeByte_virt(std::int8_t value) {
  put(&value, 1);
  return 1;
}

std::uint32_t LimitedBinaryProtocol::writeI16_virt(std::int16_t value) {
  const std::uint16_t wire = proto::TNetworkBigEndian::toWire16(static_cast<std::uint16_t>(value));
  put(&wire, 2);
  return 2;
}

std::uint32_t LimitedBinaryProtocol::writeI32_virt(std::int32_t value) {
  putI32(value);
  return 4;
}

std::uint32_t LimitedBinaryProtocol::writeI64_virt(std::int64_t value) {
  const std::uint64_t wire = proto::TNetworkBigEndian::toWire64(static_cast<std::uint64_t>(value));
  put(&wire, 8);
  return 8;
}

// Sends the bit pattern of the double as an I64; memcpy reads it without breaking the aliasing
// rules. 1.0 goes out as 3F F0 and six zero bytes.
std::uint32_t LimitedBinaryProtocol::writeDouble_virt(double value) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return writeI64_virt(bits);
}

std::uint32_t LimitedBinaryProtocol::writeString_virt(const std::string& value) {
  // The length travels as a signed 32-bit number, so a longer string would read back as negative.
  // The check precedes the first put, so nothing of a refused string is sent.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  }
  const auto size = static_cast<std::uint32_t>(value.size());
  putI32(static_cast<std::int32_t>(size));
  // An empty string is just its four zero length bytes.
  if (size > 0) {
    put(value.data(), size);
  }
  return 4 + size;
}

std::uint32_t LimitedBinaryProtocol::writeBinary_virt(const std::string& value) {
  return writeString_virt(value);
}

}  // namespace kiv::ipc
