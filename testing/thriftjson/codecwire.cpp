/*
 * Supplies the wire-level rules that reading messages to JSON and copying them raw have in common.
 * Schema types are mapped to Thrift's wire types, and message and exception numbers to names, with
 * null for a number that has none. Raw copying walks a value recursively by wire type alone and
 * needs no schema. Sizes are checked before they are acted on: a message before a reader is made
 * for it, a container before its elements are read. Violations are thrown as TProtocolException.
 */
#include "testing/thriftjson/codecwire.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include <array>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::thriftjson::wire {

using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace P = apache::thrift::protocol;

// Several kinds share a wire type: an enum travels as an i32, and binary as a string. A matching
// wire type therefore does not prove that the sender meant the same kind.
TType wireType(const Type& t) {
  switch (t.kind) {
    case Kind::Bool:
      return P::T_BOOL;
    case Kind::I8:
      return P::T_BYTE;
    case Kind::I16:
      return P::T_I16;
    case Kind::I32:
    case Kind::Enum:
      return P::T_I32;
    case Kind::I64:
      return P::T_I64;
    case Kind::Double:
      return P::T_DOUBLE;
    case Kind::String:
    case Kind::Binary:
      return P::T_STRING;
    case Kind::Struct:
      return P::T_STRUCT;
    case Kind::List:
      return P::T_LIST;
    case Kind::Set:
      return P::T_SET;
    case Kind::Map:
      return P::T_MAP;
    case Kind::Void:
      break;
  }
  return P::T_VOID;
}

// Null means a number outside Thrift's four message types, which can come straight off the wire;
// the caller must test for it.
const char* messageTypeName(TMessageType t) {
  switch (t) {
    case P::T_CALL:
      return "call";
    case P::T_REPLY:
      return "reply";
    case P::T_EXCEPTION:
      return "exception";
    case P::T_ONEWAY:
      return "oneway";
  }
  return nullptr;
}

// Describes the body of Thrift's own exception message, which no service schema declares, so that
// it can be read like any other record. The type is a plain i32, so its name has to be looked up
// with applicationExceptionTypeName().
const Record& applicationExceptionRecord() {
  static const Record r{"TApplicationException",
                        true,
                        false,
                        {Field{1, "message", Type{Kind::String, {}, {}}, Requiredness::Default},
                         Field{2, "type", Type{Kind::I32, {}, {}}, Requiredness::Default}}};
  return r;
}

const char* applicationExceptionTypeName(int64_t type) {
  // The position is the number on the wire, so the order must not change: 0 is UNKNOWN, 6 is
  // INTERNAL_ERROR, and 11 is past the end and gives null.
  static const std::array<const char*, 11> names = {
      "UNKNOWN",           "UNKNOWN_METHOD",   "INVALID_MESSAGE_TYPE",   "WRONG_METHOD_NAME",
      "BAD_SEQUENCE_ID",   "MISSING_RESULT",   "INTERNAL_ERROR",         "PROTOCOL_ERROR",
      "INVALID_TRANSFORM", "INVALID_PROTOCOL", "UNSUPPORTED_CLIENT_TYPE"};
  // The size is cast to a signed type so that a negative number is compared as such and never used
  // as an index.
  return type >= 0 && type < static_cast<int64_t>(names.size()) ? names[type] : nullptr;
}

// A count equal to the limit passes. Call it right after the container's header is read, before
// looping or allocating on a count the sender chose.
void requireCount(const char* container, uint32_t count) {
  if (count > static_cast<uint32_t>(ipc::kMaxContainerElements)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             std::string(container) + " of " + std::to_string(count) +
                                 " elements, more than " + std::to_string(ipc::kMaxContainerElements));
  }
}

// Tells which map keys can be JSON object keys, which must be strings. Maps keyed by other kinds,
// such as bool, double, binary or records, are written as arrays of pairs.
bool isObjectKey(const Type& key) {
  switch (key.kind) {
    case Kind::String:
    case Kind::Enum:
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return true;
    default:
      return false;
  }
}

// Each piece is written as soon as it is read, so a throw leaves a partial value in the output.
// Only the input's depth is tracked, as the output nests exactly as deep.
void copyValue(TProtocol& in, TProtocol& out, TType wt) {
  TInputRecursionTracker tracker(in);
  switch (wt) {
    case P::T_BOOL: {
      bool v;
      in.readBool(v);
      out.writeBool(v);
      return;
    }
    case P::T_BYTE: {
      int8_t v;
      in.readByte(v);
      out.writeByte(v);
      return;
    }
    case P::T_I16: {
      int16_t v;
      in.readI16(v);
      out.writeI16(v);
      return;
    }
    case P::T_I32: {
      int32_t v;
      in.readI32(v);
      out.writeI32(v);
      return;
    }
    case P::T_I64: {
      int64_t v;
      in.readI64(v);
      out.writeI64(v);
      return;
    }
    case P::T_DOUBLE: {
      double v;
      in.readDouble(v);
      out.writeDouble(v);
      return;
    }
    case P::T_STRING: {
      std::string v;
      // The binary calls carry text and raw bytes alike.
      in.readBinary(v);
      out.writeBinary(v);
      return;
    }
    case P::T_STRUCT: {
      std::string name;
      in.readStructBegin(name);
      out.writeStructBegin(name.c_str());
      for (;;) {
        TType ft;
        int16_t id;
        in.readFieldBegin(name, ft, id);
        if (ft == P::T_STOP) {
          break;
        }
        out.writeFieldBegin(name.c_str(), ft, id);
        copyValue(in, out, ft);
        in.readFieldEnd();
        out.writeFieldEnd();
      }
      // The loop ends before the stop mark is written, so it is added here; without it a reader
      // would take the following bytes for another field.
      out.writeFieldStop();
      in.readStructEnd();
      out.writeStructEnd();
      return;
    }
    case P::T_LIST:
    case P::T_SET: {
      TType et;
      uint32_t size;
      if (wt == P::T_LIST) {
        in.readListBegin(et, size);
        // Checked before the header is written, so a refused list leaves no header in the output.
        requireCount("list", size);
        out.writeListBegin(et, size);
      } else {
        in.readSetBegin(et, size);
        requireCount("set", size);
        out.writeSetBegin(et, size);
      }
      for (uint32_t i = 0; i < size; ++i) {
        copyValue(in, out, et);
      }
      wt == P::T_LIST ? in.readListEnd() : in.readSetEnd();
      wt == P::T_LIST ? out.writeListEnd() : out.writeSetEnd();
      return;
    }
    case P::T_MAP: {
      TType kt, vt;
      uint32_t size;
      in.readMapBegin(kt, vt, size);
      requireCount("map", size);
      out.writeMapBegin(kt, vt, size);
      for (uint32_t i = 0; i < size; ++i) {
        copyValue(in, out, kt);
        copyValue(in, out, vt);
      }
      in.readMapEnd();
      out.writeMapEnd();
      return;
    }
    default:
      // The length of an unknown type cannot be known, so it cannot be skipped either.
      throw TProtocolException(TProtocolException::INVALID_DATA, "unknown wire type " + std::to_string(wt));
  }
}

std::unique_ptr<ipc::LimitedBinaryProtocol> limitedReaderOf(const std::string& bytes) {
  // Checked before the size is narrowed to 32 bits below, where a larger one could wrap round to a
  // small length.
  if (bytes.size() > static_cast<size_t>(ipc::kMaxMessageBytes)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "a message of " + std::to_string(bytes.size()) +
                                                                 " bytes, more than " +
                                                                 std::to_string(ipc::kMaxMessageBytes));
  }
  // OBSERVE neither copies nor owns the bytes, so the string must outlive the returned reader and
  // stay unchanged; a temporary would leave it dangling. The const_cast only satisfies the
  // buffer's signature, as reading does not write to them.
  return std::make_unique<ipc::LimitedBinaryProtocol>(std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
      TMemoryBuffer::OBSERVE, ipc::createConfiguration()));
}

}  // namespace kiv::thriftjson::wire
