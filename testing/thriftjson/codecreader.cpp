// The codec's reading half: binary-protocol messages and records to JSON, by the schema.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/limitedbinaryprotocol.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/codecwire.h"

namespace kiv::thriftjson {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using nlohmann::json;
using wire::applicationExceptionRecord;
using wire::applicationExceptionTypeName;
using wire::copyValue;
using wire::isObjectKey;
using wire::limitedReaderOf;
using wire::messageTypeName;
using wire::requireCount;
using wire::wireType;
namespace P = apache::thrift::protocol;

// Turns one message or record into JSON in a single forward pass. record() matches fields to the
// schema, value() reads a value whose type the schema gives, and generic() takes over where the
// schema and the wire disagree. It borrows the schema and the protocol, so both must outlive it.
class Reader {
 public:
  // The cast gives null for a plain protocol; requireElements() then checks the count alone.
  Reader(const Schema& schema, TProtocol& in)
      : schema_(schema), in_(in), limited_(dynamic_cast<ipc::LimitedBinaryProtocol*>(&in)) {}

  // A required field that is absent raises no error here: the object just lacks it. The tracker
  // counts nesting and throws when the protocol's recursion limit is passed, which keeps deeply
  // nested input from exhausting the stack.
  json record(const Record& r) {
    TInputRecursionTracker tracker(in_);
    std::string name;
    in_.readStructBegin(name);
    json obj = json::object();
    for (;;) {
      TType wt;
      int16_t id;
      in_.readFieldBegin(name, wt, id);
      if (wt == P::T_STOP) {
        break;
      }
      // The name is used only if the wire type also agrees. If field 1, "message", is declared a
      // string but arrives as an i32, it is kept under "1" as a number, since reading it as a
      // string would lose the place in the stream. A repeated id overwrites the earlier value.
      const Field* f = r.fieldById(id);
      if (f && wireType(f->type) == wt) {
        obj[f->name] = value(f->type);
      } else {
        obj[std::to_string(id)] = generic(wt);
      }
      in_.readFieldEnd();
    }
    in_.readStructEnd();
    return obj;
  }

  // Reads by wire type alone, so enums stay numbers, strings are not base64 and maps become arrays
  // of pairs. The value must be consumed exactly, or what follows it is misread.
  json generic(TType wt) {
    TInputRecursionTracker tracker(in_);
    switch (wt) {
      case P::T_BOOL: {
        bool v;
        in_.readBool(v);
        return v;
      }
      case P::T_BYTE: {
        int8_t v;
        in_.readByte(v);
        return v;
      }
      case P::T_I16: {
        int16_t v;
        in_.readI16(v);
        return v;
      }
      case P::T_I32: {
        int32_t v;
        in_.readI32(v);
        return v;
      }
      case P::T_I64: {
        int64_t v;
        in_.readI64(v);
        return v;
      }
      case P::T_DOUBLE: {
        double v;
        in_.readDouble(v);
        return v;
      }
      // The wire has one type for text and binary, so the bytes are kept as they came.
      case P::T_STRING: {
        std::string v;
        in_.readBinary(v);
        return v;
      }
      case P::T_STRUCT: {
        // A record without fields matches no id, so every field is keyed by its number. Such a
        // struct takes two recursion levels, one here and one in record().
        static const Record none{};
        return record(none);
      }
      case P::T_LIST:
      case P::T_SET: {
        TType et;
        uint32_t size;
        wt == P::T_LIST ? in_.readListBegin(et, size) : in_.readSetBegin(et, size);
        requireCount(wt == P::T_LIST ? "list" : "set", size);
        json arr = json::array();
        for (uint32_t i = 0; i < size; ++i) {
          arr.push_back(generic(et));
        }
        wt == P::T_LIST ? in_.readListEnd() : in_.readSetEnd();
        return arr;
      }
      case P::T_MAP: {
        TType kt, vt;
        uint32_t size;
        in_.readMapBegin(kt, vt, size);
        requireCount("map", size);
        json arr = json::array();
        for (uint32_t i = 0; i < size; ++i) {
          json k = generic(kt);
          // json::array() is explicit because nlohmann reads a braced list of two-element arrays
          // that start with strings as an object.
          arr.push_back(json::array({std::move(k), generic(vt)}));
        }
        in_.readMapEnd();
        return arr;
      }
      default:
        throw TProtocolException(TProtocolException::INVALID_DATA, "unknown wire type " + std::to_string(wt));
    }
  }

  // The caller must have checked that the wire type is wireType(t); nothing here checks it again.
  json value(const Type& t) {
    switch (t.kind) {
      case Kind::Enum: {
        int32_t v;
        in_.readI32(v);
        const auto* e = schema_.enumeration(t.name);
        const auto* name = e ? e->nameOf(v) : nullptr;
        // A number the schema has no name for stays a number, so no value is lost.
        return name ? json(*name) : json(v);
      }
      case Kind::Binary: {
        std::string v;
        in_.readBinary(v);
        return toBase64(v);
      }
      case Kind::Struct:
        return record(schema_.record(t.name));
      case Kind::List:
      case Kind::Set: {
        TInputRecursionTracker tracker(in_);
        TType et;
        uint32_t size;
        t.kind == Kind::List ? in_.readListBegin(et, size) : in_.readSetBegin(et, size);
        // The sender's element type decides how the elements are read. If it differs from the
        // schema's, they are read generically and the schema's smallest size no longer applies,
        // hence the 0.
        const bool typed = wireType(t.params[0]) == et;
        requireElements(t.kind == Kind::List ? "list" : "set", size, typed ? smallest(t.params[0]) : 0);
        json arr = json::array();
        for (uint32_t i = 0; i < size; ++i) {
          arr.push_back(typed ? value(t.params[0]) : generic(et));
        }
        t.kind == Kind::List ? in_.readListEnd() : in_.readSetEnd();
        return arr;
      }
      case Kind::Map: {
        TInputRecursionTracker tracker(in_);
        TType kt, vt;
        uint32_t size;
        in_.readMapBegin(kt, vt, size);
        // One mismatched side makes both generic. Otherwise an entry's floor is the sum of both
        // sides: a map of string to i32 needs 4 + 4 = 8 bytes each, so 1000 entries need 8000.
        const bool typed = wireType(t.params[0]) == kt && wireType(t.params[1]) == vt;
        requireElements("map", size, typed ? smallest(t.params[0]) + smallest(t.params[1]) : 0);
        const bool asObject = typed && isObjectKey(t.params[0]);
        json out = asObject ? json::object() : json::array();
        for (uint32_t i = 0; i < size; ++i) {
          json k = typed ? value(t.params[0]) : generic(kt);
          json v = typed ? value(t.params[1]) : generic(vt);
          if (asObject) {
            // Integer keys, and enum values without a name, become decimal text: 7 gives "7". A
            // repeated key keeps its last value here, while the array form keeps both pairs.
            out[k.is_string() ? k.get<std::string>() : k.dump()] = std::move(v);
          } else {
            out.push_back(json::array({std::move(k), std::move(v)}));
          }
        }
        in_.readMapEnd();
        return out;
      }
      // Plain scalars and strings look the same with or without a schema. Void maps to T_VOID,
      // which generic() refuses.
      default:
        return generic(wireType(t));
    }
  }

 private:
  // The engine's container limits: at most kMaxContainerElements elements, and as many bytes
  // left in the message as the elements take at the least. The protocol knows only the wire
  // types' smallest sizes (a record: its stop byte); the schema also knows a record's required
  // fields, without which the generated readers refuse it, so a list of empty records that
  // claims to be a list of the schema's records is refused before anything is built for it.
  void requireElements(const char* container, uint32_t count, uint64_t elementBytes) {
    // The count is checked first, so an oversized container is refused whatever the protocol.
    requireCount(container, count);
    if (limited_ != nullptr) {
      limited_->requireElementBytes(container, count, elementBytes);
    }
  }

  // The fewest bytes a value of the type takes on the wire: a record, its required fields and
  // its stop byte.
  uint64_t smallest(const Type& t, int depth = 0) {
    switch (t.kind) {
      case Kind::Bool:
      case Kind::I8:
        return 1;
      case Kind::I16:
        return 2;
      case Kind::I32:
      case Kind::Enum:
      case Kind::String:  // its length
      case Kind::Binary:
        return 4;
      case Kind::I64:
      case Kind::Double:
        return 8;
      case Kind::List:
      case Kind::Set:  // element type and count
        return 5;
      case Kind::Map:  // key type, value type and count
        return 6;
      case Kind::Struct:
        return smallestRecord(t.name, depth);
      case Kind::Void:
        break;
    }
    // Void has no value on the wire, so it sets no floor.
    return 0;
  }

  // Only required fields count, because a valid record may leave out the others. A required i64
  // and a required string give 1 + (3 + 8) + (3 + 4) = 19 bytes.
  uint64_t smallestRecord(const std::string& name, int depth) {
    if (const auto known = smallestRecords_.find(name); known != smallestRecords_.end()) {
      return known->second;
    }
    uint64_t bytes = 1;  // the stop byte
    const Record& r = schema_.record(name);
    // A record that would hold itself cannot be required to; a union needs none of its fields.
    if (depth < ipc::kMaxRecursionDepth && !r.isUnion) {
      for (const auto& f : r.fields) {
        if (f.requiredness == Requiredness::Required) {
          bytes += 3 + smallest(f.type, depth + 1);  // field type and id, then the value
        }
      }
    }
    // emplace() keeps an entry that is already there. A record that directly requires itself is
    // thus stored by its deepest call, as 1, and later lookups get that lower floor, which can
    // only let more through.
    smallestRecords_.emplace(name, bytes);
    return bytes;
  }

  const Schema& schema_;
  TProtocol& in_;
  // The same object as in_, or null if that is not a limited protocol.
  ipc::LimitedBinaryProtocol* const limited_;
  // Floors by record name, kept for the life of this reader so that nested containers do not walk
  // the same records again.
  std::map<std::string, uint64_t> smallestRecords_;
};

}  // namespace

json Codec::readMessage(TProtocol& in, std::string_view serviceName) const {
  const Service* svc = nullptr;
  try {
    // Looked up before anything is read, so an unknown service leaves the protocol untouched.
    svc = &schema_.service(serviceName);
  } catch (const SchemaError& e) {
    throw CodecError(e.what());
  }
  std::string name;
  TMessageType type;
  int32_t seqid;
  in.readMessageBegin(name, type, seqid);
  json m = json::object();
  m["method"] = name;
  const char* typeName = messageTypeName(type);
  m["type"] = typeName ? json(typeName) : json(static_cast<int>(type));
  m["seqid"] = seqid;
  Reader reader(schema_, in);
  const Function* fn = schema_.function(*svc, name);
  // Tested before the unknown method, since an exception's body has the same layout for every
  // method and a peer may send one for a method it does not know.
  if (type == P::T_EXCEPTION) {
    json x = reader.record(applicationExceptionRecord());
    if (x.contains("type") && x["type"].is_number_integer()) {
      // A known number is replaced by its name; another stays a number.
      if (const char* n = applicationExceptionTypeName(x["type"].get<int64_t>())) {
        x["type"] = n;
      }
    }
    m["exception"] = std::move(x);
  } else if (!fn) {
    // An unknown method does not throw: its body is still read to the end, with ids as keys, and
    // "error" tells the caller why.
    m[type == P::T_REPLY ? "result" : "args"] = reader.generic(P::T_STRUCT);
    m["error"] = "unknown method '" + name + "' of " + svc->name;
  } else if (type == P::T_REPLY) {
    m["result"] = reader.record(fn->result);
  } else {
    // Calls, one-way calls and message types without a name all end up here.
    m["args"] = reader.record(fn->args);
  }
  in.readMessageEnd();
  return m;
}

// The reader only observes the message's bytes, which is fine here because it is gone before this
// returns.
json Codec::decode(const std::string& message, std::string_view service) const {
  const auto in = limitedReaderOf(message);
  return readMessage(*in, service);
}

// The bytes are a bare record without a message header. The schema is still needed to resolve the
// records and enums its fields name.
json Codec::decodeRecord(const std::string& bytes, const Record& record) const {
  const auto in = limitedReaderOf(bytes);
  return Reader(schema_, *in).record(record);
}

// Copies one message without a schema, so unknown methods and fields survive. If copying throws,
// the partial copy is dropped and the input is left in the middle of the message.
std::string readRawMessage(TProtocol& in) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  std::string name;
  TMessageType type;
  int32_t seqid;
  in.readMessageBegin(name, type, seqid);
  out.writeMessageBegin(name, type, seqid);
  copyValue(in, out, P::T_STRUCT);
  in.readMessageEnd();
  // Tells the transport that this message is consumed, as Thrift's generated processors do after
  // readMessageEnd().
  in.getTransport()->readEnd();
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

}  // namespace kiv::thriftjson
