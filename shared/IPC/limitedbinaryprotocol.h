// The binary protocol of every Thrift channel of ours: Thrift's own, with our string and container
// limits, and type codes checked before they become enumerations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>

#include "shared/IPC/ipclimits.h"

namespace kiv::ipc {

class MessageBoundedTransport;

// Thrift's reader casts every type byte from the wire to TType or TMessageType and only then looks
// at it; a byte outside those enumerations is undefined behaviour (and aborts a sanitizer build).
// This protocol checks the bytes of message, field and container headers first and refuses unknown
// codes with TProtocolException(INVALID_DATA), also inside skip(). Every malformed header and every
// string or container over its limit is logged before the exception ends the message.
// Strings are limited to kMaxStringBytes, containers to `containerLimit` elements (by default
// kMaxContainerElements), method names to 256 bytes; writes are strict (versioned headers), reads also accept
// the unversioned form. A container's element count must be backed by the bytes of its message: each element
// takes at least getMinSerializedSize() bytes, so a count whose elements cannot fit in what is left of the
// message limit is refused at once, and otherwise that many bytes are read ahead before the header
// is returned (unless the transport's read buffer holds them already). The generated readers size their
// containers from the count, so they allocate only for elements whose bytes have arrived; a message that ends
// first is refused with TProtocolException(SIZE_LIMIT), and a peer that stops sending holds its connection as
// with any unfinished message. Bytes read ahead are handed out before anything else is read.
// The elements of a container must be read as the types its header names: the generated readers
// read each element as the type the interface declares without looking at the header, so a map
// of numbers sent where strings are expected would be read as lengths and bytes, and the reader
// would then wait for bytes that never come. A read of another type than the element's is refused
// with TProtocolException(INVALID_DATA) and ends the message. (The fields of a record need no such
// check: the generated readers skip a field whose type is not the declared one.)
// The memory that the readers sharing it may let container elements take (ReadLimits'
// maxElementMemory and recordElementBytes). Thread-safe: the connections of a server share one.
class ElementMemoryBudget {
 public:
  ElementMemoryBudget(std::uint64_t maxBytes, std::uint32_t recordBytes)
      : maxBytes_(maxBytes), recordBytes_(recordBytes) {}
  // False, taking nothing, when `bytes` more would pass the limit.
  bool take(std::uint64_t bytes);
  void giveBack(std::uint64_t bytes) { used_.fetch_sub(bytes); }
  std::uint64_t maxBytes() const { return maxBytes_; }
  std::uint32_t recordBytes() const { return recordBytes_; }

 private:
  const std::uint64_t maxBytes_;
  const std::uint32_t recordBytes_;
  std::atomic<std::uint64_t> used_{0};
};

class LimitedBinaryProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport> {
 public:
  using Base = apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>;
  using TMessageType = apache::thrift::protocol::TMessageType;
  using TType = apache::thrift::protocol::TType;

  explicit LimitedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                 std::int32_t containerLimit = kMaxContainerElements,
                                 std::shared_ptr<ElementMemoryBudget> budget = nullptr);
  ~LimitedBinaryProtocol() override;

  // Hide the base class's readers so that skip(), which calls them on *this, checks as well.
  std::uint32_t readMessageBegin(std::string& name, TMessageType& messageType, std::int32_t& seqid);
  std::uint32_t readFieldBegin(std::string& name, TType& fieldType, std::int16_t& fieldId);
  std::uint32_t readMapBegin(TType& keyType, TType& valueType, std::uint32_t& size);
  std::uint32_t readListBegin(TType& elementType, std::uint32_t& size);
  std::uint32_t readSetBegin(TType& elementType, std::uint32_t& size);
  std::uint32_t readString(std::string& value);
  std::uint32_t readBinary(std::string& value);
  std::uint32_t readStructBegin(std::string& name);
  std::uint32_t readStructEnd();
  std::uint32_t readMapEnd();
  std::uint32_t readListEnd();
  std::uint32_t readSetEnd();
  std::uint32_t readBool(bool& value);
  std::uint32_t readBool(std::vector<bool>::reference value);
  std::uint32_t readByte(std::int8_t& value);
  std::uint32_t readI16(std::int16_t& value);
  std::uint32_t readI32(std::int32_t& value);
  std::uint32_t readI64(std::int64_t& value);
  std::uint32_t readDouble(double& value);

  std::uint32_t readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                      std::int32_t& seqid) override;
  std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, std::int16_t& fieldId) override;
  std::uint32_t readMapBegin_virt(TType& keyType, TType& valueType, std::uint32_t& size) override;
  std::uint32_t readListBegin_virt(TType& elementType, std::uint32_t& size) override;
  std::uint32_t readSetBegin_virt(TType& elementType, std::uint32_t& size) override;
  std::uint32_t readString_virt(std::string& value) override;
  std::uint32_t readBinary_virt(std::string& value) override;
  std::uint32_t readStructBegin_virt(std::string& name) override;
  std::uint32_t readStructEnd_virt() override;
  std::uint32_t readMapEnd_virt() override;
  std::uint32_t readListEnd_virt() override;
  std::uint32_t readSetEnd_virt() override;
  std::uint32_t readBool_virt(bool& value) override;
  std::uint32_t readBool_virt(std::vector<bool>::reference value) override;
  std::uint32_t readByte_virt(std::int8_t& value) override;
  std::uint32_t readI16_virt(std::int16_t& value) override;
  std::uint32_t readI32_virt(std::int32_t& value) override;
  std::uint32_t readI64_virt(std::int64_t& value) override;
  std::uint32_t readDouble_virt(double& value) override;
  std::uint32_t skip_virt(TType type) override;

  // The writers put their bytes straight into the message-bounded transport's buffer when it has
  // room, as the base class would through the transport's virtual write; the bytes are the base
  // class's.
  std::uint32_t writeMessageBegin_virt(const std::string& name, TMessageType messageType,
                                       std::int32_t seqid) override;
  std::uint32_t writeFieldBegin_virt(const char* name, TType fieldType, std::int16_t fieldId) override;
  std::uint32_t writeFieldStop_virt() override;
  std::uint32_t writeMapBegin_virt(TType keyType, TType valueType, std::uint32_t size) override;
  std::uint32_t writeListBegin_virt(TType elementType, std::uint32_t size) override;
  std::uint32_t writeSetBegin_virt(TType elementType, std::uint32_t size) override;
  std::uint32_t writeBool_virt(bool value) override;
  std::uint32_t writeByte_virt(std::int8_t value) override;
  std::uint32_t writeI16_virt(std::int16_t value) override;
  std::uint32_t writeI32_virt(std::int32_t value) override;
  std::uint32_t writeI64_virt(std::int64_t value) override;
  std::uint32_t writeDouble_virt(double value) override;
  std::uint32_t writeString_virt(const std::string& value) override;
  std::uint32_t writeBinary_virt(const std::string& value) override;

  // The fewest bytes a value of the type takes on the wire (a struct: its stop byte).
  int getMinSerializedSize(TType type) override;

  // The check the container headers make, for a reader that knows more about the elements than
  // their wire type (a record's required fields): refuses with TProtocolException(SIZE_LIMIT)
  // when `count` elements of at least `elementBytes` bytes each cannot fit in what is left of the
  // message limit, or when the message ends before them; otherwise those bytes are read ahead
  // (or found in the transport's read buffer).
  void requireElementBytes(const char* container, std::uint32_t count, std::uint64_t elementBytes);

 private:
  class ReadAhead;

  // What is being read: a record (whose fields the generated reader checks itself) or a
  // container, whose next element must be of the type its header gave.
  struct Frame {
    TType first;   // the element type; a map's key type
    TType second;  // a map's value type
    bool record;
    bool map;
    bool atValue = false;  // a map's next element is the value of its entry
  };
  // Before a value of `type` is read: refused when the container being read holds another type.
  void expect(TType type);
  // After a whole value was read: the container being read moves on to its next element.
  void valueRead();
  // The end of a container or record: its frame goes.
  void leave(bool record);
  template <typename Read>
  std::uint32_t element(TType type, Read read);

  // Reads `len` bytes: from the transport's buffer directly when nothing is read ahead and the
  // buffer holds them, else through the transport.
  void take(std::uint8_t* buf, std::uint32_t len);
  std::uint32_t takeByte(std::int8_t& value);
  std::uint32_t takeI16(std::int16_t& value);
  std::uint32_t takeI32(std::int32_t& value);
  std::uint32_t takeI64(std::int64_t& value);
  // The base class's string body, with the bytes taken from the buffer when it holds them.
  std::uint32_t takeStringBody(std::string& value, std::int32_t size);
  std::uint32_t takeString(std::string& value);
  void put(const void* bytes, std::uint32_t len);
  void putI32(std::int32_t value);

  // Method names are identifiers of our interface definitions; the unversioned header starts with one,
  // so a stray first word must not make the reader allocate up to the string limit.
  static constexpr std::int32_t kMaxMethodNameBytes = 256;
  std::uint32_t readMethodName(std::string& name, std::int32_t size);
  std::uint32_t readContainerSize(std::uint32_t& size);
  std::uint64_t bytesLeftInMessage() const;
  // What one element of the type takes in memory once read.
  std::uint64_t elementMemory(TType type) const;
  void chargeElements(const char* container, std::uint32_t count, std::uint64_t elementBytes);

  // Holds the bytes read ahead; the base class reads through it only while it holds some.
  std::shared_ptr<ReadAhead> readAhead_;
  // The message-bounded transport below, when that is what the protocol reads from.
  MessageBoundedTransport* const bounded_ = nullptr;
  const std::shared_ptr<ElementMemoryBudget> budget_;
  std::uint64_t charged_ = 0;  // this message's share of budget_
  std::vector<Frame> frames_;  // the records and containers being read, innermost last
};

// The name of a type code as the interface files write it ("i32", "map"), for messages.
std::string typeName(apache::thrift::protocol::TType type);

class LimitedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  // The protocols it makes share `budget` (none: no memory limit).
  explicit LimitedBinaryProtocolFactory(std::int32_t containerLimit = kMaxContainerElements,
                                        std::shared_ptr<ElementMemoryBudget> budget = nullptr)
      : containerLimit_(containerLimit), budget_(std::move(budget)) {}

  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::int32_t containerLimit_;
  std::shared_ptr<ElementMemoryBudget> budget_;
};

}  // namespace kiv::ipc
