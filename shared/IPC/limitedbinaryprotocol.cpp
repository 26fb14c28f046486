#include "shared/IPC/limitedbinaryprotocol.h"

#include "shared/IPC/ipclimits.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;
namespace proto = apache::thrift::protocol;

namespace {

constexpr bool kStrictRead = false;  // peers may still send the unversioned message header
constexpr bool kStrictWrite = true;

// Method names are identifiers of our interface definitions; the unversioned header starts with one,
// so a stray first word must not make the reader allocate up to the string limit.
constexpr std::int32_t kMaxMethodNameBytes = 256;

// A protocol error that has its log record already, so that nested reads (skip) log it once.
class LoggedProtocolError : public TProtocolException {
 public:
  using TProtocolException::TProtocolException;
};

[[noreturn]] void refuse(TProtocolException::TProtocolExceptionType kind, const std::string& what) {
  KIV_LOG_WARNING << "Malformed IPC message: " << what;
  throw LoggedProtocolError(kind, what);
}

// Runs one read; a limit or format error is logged before it ends the message.
template <typename Read>
std::uint32_t logged(const char* what, Read read) {
  try {
    return read();
  } catch (const LoggedProtocolError&) {
    throw;
  } catch (const TProtocolException& e) {
    refuse(e.getType(), std::string(what) + ": " + e.what());
  }
}

// The type codes the binary protocol writes for values.
bool isValueType(std::int8_t code) {
  switch (code) {
    case proto::T_BOOL:
    case proto::T_BYTE:
    case proto::T_DOUBLE:
    case proto::T_I16:
    case proto::T_I32:
    case proto::T_I64:
    case proto::T_STRING:
    case proto::T_STRUCT:
    case proto::T_MAP:
    case proto::T_SET:
    case proto::T_LIST:
      return true;
    default:
      return false;
  }
}

TType requireValueType(std::int8_t code) {
  if (!isValueType(code)) {
    refuse(TProtocolException::INVALID_DATA, "unknown type code " + std::to_string(code));
  }
  return static_cast<TType>(code);
}

}  // namespace

LimitedBinaryProtocol::LimitedBinaryProtocol(std::shared_ptr<TTransport> transport)
    : Base(std::move(transport), kMaxStringBytes, kMaxContainerElements, kStrictRead, kStrictWrite) {}

std::uint32_t LimitedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& messageType,
                                                      std::int32_t& seqid) {
  std::uint32_t result = 0;
  std::int32_t header = 0;
  result += readI32(header);
  std::int8_t type = 0;
  if (header < 0) {
    if ((header & VERSION_MASK) != VERSION_1) {
      refuse(TProtocolException::BAD_VERSION, "bad version identifier");
    }
    type = static_cast<std::int8_t>(header & 0xff);
    std::int32_t size = 0;
    result += readI32(size);
    result += readMethodName(name, size);
  } else {
    if (strict_read_) {
      refuse(TProtocolException::BAD_VERSION, "no version identifier");
    }
    result += readMethodName(name, header);
    result += readByte(type);
  }
  if (type < proto::T_CALL || type > proto::T_ONEWAY) {
    refuse(TProtocolException::INVALID_DATA, "unknown message type " + std::to_string(type));
  }
  messageType = static_cast<TMessageType>(type);
  result += readI32(seqid);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readMethodName(std::string& name, std::int32_t size) {
  if (size < 0 || size > kMaxMethodNameBytes) {
    refuse(TProtocolException::SIZE_LIMIT, "method name of " + std::to_string(size) + " bytes");
  }
  return readStringBody(name, size);
}

std::uint32_t LimitedBinaryProtocol::readFieldBegin(std::string&, TType& fieldType, std::int16_t& fieldId) {
  std::int8_t type = 0;
  std::uint32_t result = readByte(type);
  if (type == proto::T_STOP) {
    fieldType = proto::T_STOP;
    fieldId = 0;
    return result;
  }
  fieldType = requireValueType(type);
  return result + readI16(fieldId);
}

std::uint32_t LimitedBinaryProtocol::readContainerSize(std::uint32_t& size) {
  std::int32_t count = 0;
  std::uint32_t result = readI32(count);
  if (count < 0) {
    refuse(TProtocolException::NEGATIVE_SIZE, "negative container size " + std::to_string(count));
  }
  if (count > container_limit_) {
    refuse(TProtocolException::SIZE_LIMIT, "container of " + std::to_string(count) + " elements, more than " +
                                               std::to_string(container_limit_));
  }
  size = static_cast<std::uint32_t>(count);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readMapBegin(TType& keyType, TType& valueType, std::uint32_t& size) {
  std::int8_t key = 0;
  std::int8_t value = 0;
  std::uint32_t result = readByte(key);
  result += readByte(value);
  keyType = requireValueType(key);
  valueType = requireValueType(value);
  result += readContainerSize(size);
  TMap map(keyType, valueType, size);
  checkReadBytesAvailable(map);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readListBegin(TType& elementType, std::uint32_t& size) {
  std::int8_t element = 0;
  std::uint32_t result = readByte(element);
  elementType = requireValueType(element);
  result += readContainerSize(size);
  TList list(elementType, size);
  checkReadBytesAvailable(list);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readSetBegin(TType& elementType, std::uint32_t& size) {
  std::int8_t element = 0;
  std::uint32_t result = readByte(element);
  elementType = requireValueType(element);
  result += readContainerSize(size);
  TSet set(elementType, size);
  checkReadBytesAvailable(set);
  return result;
}

std::uint32_t LimitedBinaryProtocol::readString(std::string& value) {
  return logged("string", [&] { return Base::readString(value); });
}

std::uint32_t LimitedBinaryProtocol::readBinary(std::string& value) {
  return logged("binary", [&] { return Base::readBinary(value); });
}

std::uint32_t LimitedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                           std::int32_t& seqid) {
  return readMessageBegin(name, messageType, seqid);
}

std::uint32_t LimitedBinaryProtocol::readFieldBegin_virt(std::string& name, TType& fieldType,
                                                         std::int16_t& fieldId) {
  return readFieldBegin(name, fieldType, fieldId);
}

std::uint32_t LimitedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valueType,
                                                       std::uint32_t& size) {
  return readMapBegin(keyType, valueType, size);
}

std::uint32_t LimitedBinaryProtocol::readListBegin_virt(TType& elementType, std::uint32_t& size) {
  return readListBegin(elementType, size);
}

std::uint32_t LimitedBinaryProtocol::readSetBegin_virt(TType& elementType, std::uint32_t& size) {
  return readSetBegin(elementType, size);
}

std::uint32_t LimitedBinaryProtocol::readString_virt(std::string& value) {
  return readString(value);
}

std::uint32_t LimitedBinaryProtocol::readBinary_virt(std::string& value) {
  return readBinary(value);
}

std::uint32_t LimitedBinaryProtocol::skip_virt(TType type) {
  return logged("skipped field", [&] { return proto::skip(*this, type); });
}

std::shared_ptr<TProtocol> LimitedBinaryProtocolFactory::getProtocol(std::shared_ptr<TTransport> transport) {
  return std::make_shared<LimitedBinaryProtocol>(std::move(transport));
}

}  // namespace kiv::ipc
