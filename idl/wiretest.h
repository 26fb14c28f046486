// Test helpers for the IDL tests: build binary-protocol bytes by hand and run generated records through them.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::idltest {

namespace tp = apache::thrift::protocol;
namespace tt = apache::thrift::transport;

// Binary-protocol wire types, spelt out so that expected bytes do not come from the
// library under test.
enum Wire : uint8_t {
  kStop = 0,
  kBool = 2,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kList = 15,
};

// Writes big-endian binary-protocol pieces into a byte string.
class Bytes {
 public:
  Bytes& u8(uint8_t v) {
    data_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& i16(int16_t v) { return be(static_cast<uint16_t>(v), 2); }
  Bytes& i32(int32_t v) { return be(static_cast<uint32_t>(v), 4); }
  Bytes& i64(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
  Bytes& str(const std::string& s) {
    i32(static_cast<int32_t>(s.size()));
    data_ += s;
    return *this;
  }
  Bytes& field(Wire type, int16_t id) { return u8(type).i16(id); }
  Bytes& list(Wire elementType, int32_t count) { return u8(elementType).i32(count); }
  Bytes& stop() { return u8(kStop); }
  Bytes& raw(const std::string& s) {
    data_ += s;
    return *this;
  }
  const std::string& str() const { return data_; }
  operator const std::string&() const { return data_; }

 private:
  Bytes& be(uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      data_.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    return *this;
  }
  std::string data_;
};

struct MemoryProtocol {
  MemoryProtocol()
      : buffer(std::make_shared<tt::TMemoryBuffer>()),
        protocol(std::make_shared<tp::TBinaryProtocol>(buffer)) {}
  explicit MemoryProtocol(const std::string& bytes) : MemoryProtocol() {
    buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  std::shared_ptr<tt::TMemoryBuffer> buffer;
  std::shared_ptr<tp::TBinaryProtocol> protocol;
};

template <class Record>
std::string serialize(const Record& record) {
  MemoryProtocol mp;
  record.write(mp.protocol.get());
  return mp.buffer->getBufferAsString();
}

template <class Record>
Record deserialize(const std::string& bytes) {
  MemoryProtocol mp(bytes);
  Record record;
  record.read(mp.protocol.get());
  return record;
}

template <class Value>
std::string printed(const Value& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// One top-level field of a struct on the wire, with its value's raw bytes.
struct RawField {
  int16_t id;
  tp::TType type;
  std::string value;
};

// Splits a serialized struct into its top-level fields, in wire order.
inline std::vector<RawField> fieldsOf(const std::string& bytes) {
  MemoryProtocol mp(bytes);
  std::vector<RawField> fields;
  std::string name;
  mp.protocol->readStructBegin(name);
  for (;;) {
    std::string fieldName;
    tp::TType type;
    int16_t id;
    mp.protocol->readFieldBegin(fieldName, type, id);
    if (type == tp::T_STOP)
      break;
    const uint32_t before = mp.buffer->available_read();
    const std::string rest = mp.buffer->getBufferAsString();
    mp.protocol->skip(type);
    fields.push_back({id, type, rest.substr(0, before - mp.buffer->available_read())});
    mp.protocol->readFieldEnd();
  }
  return fields;
}

inline std::vector<int16_t> fieldIds(const std::string& bytes) {
  std::vector<int16_t> ids;
  for (const RawField& f : fieldsOf(bytes))
    ids.push_back(f.id);
  return ids;
}

// The same struct without the top-level field `id`.
inline std::string withoutField(const std::string& bytes, int16_t id) {
  Bytes out;
  for (const RawField& f : fieldsOf(bytes)) {
    if (f.id != id)
      out.field(static_cast<Wire>(f.type), f.id).raw(f.value);
  }
  return out.stop();
}

// The same struct with `extra` (a field header and its value) added before the stop byte.
inline std::string withExtraField(const std::string& bytes, const std::string& extra) {
  return bytes.substr(0, bytes.size() - 1) + extra + bytes.back();
}

}  // namespace kiv::idltest
