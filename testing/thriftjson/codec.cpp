#include "testing/thriftjson/codec.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/limitedbinaryprotocol.h"

namespace kiv::thriftjson {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TOutputRecursionTracker;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using nlohmann::json;
namespace P = apache::thrift::protocol;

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

// Thrift's own TApplicationException, as it travels in exception messages.
const Record& applicationExceptionRecord() {
  static const Record r{"TApplicationException",
                        true,
                        false,
                        {Field{1, "message", Type{Kind::String, {}, {}}, Requiredness::Default},
                         Field{2, "type", Type{Kind::I32, {}, {}}, Requiredness::Default}}};
  return r;
}

const char* applicationExceptionTypeName(int64_t type) {
  static const std::array<const char*, 11> names = {
      "UNKNOWN",           "UNKNOWN_METHOD",   "INVALID_MESSAGE_TYPE",   "WRONG_METHOD_NAME",
      "BAD_SEQUENCE_ID",   "MISSING_RESULT",   "INTERNAL_ERROR",         "PROTOCOL_ERROR",
      "INVALID_TRANSFORM", "INVALID_PROTOCOL", "UNSUPPORTED_CLIENT_TYPE"};
  return type >= 0 && type < static_cast<int64_t>(names.size()) ? names[type] : nullptr;
}

// The engine's count limit, for a protocol that does not apply it itself (every protocol of our
// channels does: LimitedBinaryProtocol).
void requireCount(const char* container, uint32_t count) {
  if (count > static_cast<uint32_t>(ipc::kMaxContainerElements)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             std::string(container) + " of " + std::to_string(count) +
                                 " elements, more than " + std::to_string(ipc::kMaxContainerElements));
  }
}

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

class Reader {
 public:
  Reader(const Schema& schema, TProtocol& in)
      : schema_(schema), in_(in), limited_(dynamic_cast<ipc::LimitedBinaryProtocol*>(&in)) {}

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
      case P::T_STRING: {
        std::string v;
        in_.readBinary(v);
        return v;
      }
      case P::T_STRUCT: {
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
          arr.push_back(json::array({std::move(k), generic(vt)}));
        }
        in_.readMapEnd();
        return arr;
      }
      default:
        throw TProtocolException(TProtocolException::INVALID_DATA, "unknown wire type " + std::to_string(wt));
    }
  }

  json value(const Type& t) {
    switch (t.kind) {
      case Kind::Enum: {
        int32_t v;
        in_.readI32(v);
        const auto* e = schema_.enumeration(t.name);
        const auto* name = e ? e->nameOf(v) : nullptr;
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
        const bool typed = wireType(t.params[0]) == kt && wireType(t.params[1]) == vt;
        requireElements("map", size, typed ? smallest(t.params[0]) + smallest(t.params[1]) : 0);
        const bool asObject = typed && isObjectKey(t.params[0]);
        json out = asObject ? json::object() : json::array();
        for (uint32_t i = 0; i < size; ++i) {
          json k = typed ? value(t.params[0]) : generic(kt);
          json v = typed ? value(t.params[1]) : generic(vt);
          if (asObject) {
            out[k.is_string() ? k.get<std::string>() : k.dump()] = std::move(v);
          } else {
            out.push_back(json::array({std::move(k), std::move(v)}));
          }
        }
        in_.readMapEnd();
        return out;
      }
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
    return 0;
  }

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
    smallestRecords_.emplace(name, bytes);
    return bytes;
  }

  const Schema& schema_;
  TProtocol& in_;
  ipc::LimitedBinaryProtocol* const limited_;
  std::map<std::string, uint64_t> smallestRecords_;
};

class Writer {
 public:
  Writer(const Schema& schema, TProtocol& out) : schema_(schema), out_(out) {}

  void record(const Record& r, const json& v, const std::string& path) {
    if (!v.is_object() && !v.is_null()) {
      fail(path, "expected an object for " + r.name + ", got " + v.type_name());
    }
    TOutputRecursionTracker tracker(out_);
    if (v.is_object()) {
      for (const auto& [key, unused] : v.items()) {
        if (!r.fieldByName(key)) {
          fail(path, "unknown field '" + key + "' of " + r.name);
        }
      }
    }
    out_.writeStructBegin(r.name.c_str());
    for (const auto& f : r.fields) {
      const json* fv = v.is_object() && v.contains(f.name) ? &v.at(f.name) : nullptr;
      json zero;
      if (!fv || fv->is_null()) {
        if (f.requiredness != Requiredness::Required) {
          continue;
        }
        // A generated writer always writes a required member, zero when never set.
        zero = zeroOf(f.type);
        fv = &zero;
      }
      out_.writeFieldBegin(f.name.c_str(), wireType(f.type), f.id);
      value(f.type, *fv, join(path, f.name));
      out_.writeFieldEnd();
    }
    out_.writeFieldStop();
    out_.writeStructEnd();
  }

 private:
  static json zeroOf(const Type& t) {
    switch (t.kind) {
      case Kind::Bool:
        return false;
      case Kind::Double:
        return 0.0;
      case Kind::String:
      case Kind::Binary:
        return "";
      case Kind::Struct:
        return json::object();  // its own required fields become zero in turn
      case Kind::List:
      case Kind::Set:
      case Kind::Map:
        return json::array();
      default:
        return 0;
    }
  }

  [[noreturn]] static void fail(const std::string& path, const std::string& what) {
    throw CodecError(path.empty() ? what : path + ": " + what);
  }

  static std::string join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }

  static int64_t integer(const json& v, int64_t lo, int64_t hi, const std::string& path) {
    if (!v.is_number_integer()) {
      fail(path, std::string("expected an integer, got ") + v.type_name());
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
      fail(path, "integer " + v.dump() + " out of range");
    }
    const auto n = v.get<int64_t>();
    if (n < lo || n > hi) {
      fail(path, "integer " + v.dump() + " out of range");
    }
    return n;
  }

  template <typename T>
  static T bounded(const json& v, const std::string& path) {
    return static_cast<T>(integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path));
  }

  int32_t enumValue(const Type& t, const json& v, const std::string& path) const {
    if (v.is_string()) {
      const auto* e = schema_.enumeration(t.name);
      auto value = e ? e->valueOf(v.get<std::string>()) : std::nullopt;
      if (!value) {
        fail(path, "'" + v.get<std::string>() + "' is not a member of " + t.name);
      }
      return *value;
    }
    return bounded<int32_t>(v, path);
  }

  // A map key given as an object key: converted from its text to the key's type.
  json keyFromText(const Type& kt, const std::string& text, const std::string& path) const {
    if (kt.kind == Kind::String || kt.kind == Kind::Binary || kt.kind == Kind::Enum) {
      if (kt.kind == Kind::Enum && !text.empty() &&
          (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return parseInteger(text, path);
      }
      return text;
    }
    if (kt.kind == Kind::I8 || kt.kind == Kind::I16 || kt.kind == Kind::I32 || kt.kind == Kind::I64) {
      return parseInteger(text, path);
    }
    fail(path, "map keys of this type must be given as [key, value] pairs");
  }

  static json parseInteger(const std::string& text, const std::string& path) {
    size_t used = 0;
    long long n = 0;
    try {
      n = std::stoll(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) {
      fail(path, "map key '" + text + "' is not an integer");
    }
    return n;
  }

  void value(const Type& t, const json& v, const std::string& path) {
    switch (t.kind) {
      case Kind::Bool:
        if (!v.is_boolean()) {
          fail(path, std::string("expected true or false, got ") + v.type_name());
        }
        out_.writeBool(v.get<bool>());
        return;
      case Kind::I8:
        out_.writeByte(bounded<int8_t>(v, path));
        return;
      case Kind::I16:
        out_.writeI16(bounded<int16_t>(v, path));
        return;
      case Kind::I32:
        out_.writeI32(bounded<int32_t>(v, path));
        return;
      case Kind::I64:
        out_.writeI64(bounded<int64_t>(v, path));
        return;
      case Kind::Enum:
        out_.writeI32(enumValue(t, v, path));
        return;
      case Kind::Double:
        if (!v.is_number()) {
          fail(path, std::string("expected a number, got ") + v.type_name());
        }
        out_.writeDouble(v.get<double>());
        return;
      case Kind::String:
        if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string()) {
          // Bytes that JSON text cannot carry, such as a name that is not UTF-8.
          try {
            out_.writeString(fromBase64(v["base64"].get<std::string>()));
          } catch (const CodecError& e) {
            fail(path, e.what());
          }
          return;
        }
        if (!v.is_string()) {
          fail(path, std::string("expected a string, got ") + v.type_name());
        }
        out_.writeString(v.get<std::string>());
        return;
      case Kind::Binary:
        if (!v.is_string()) {
          fail(path, std::string("expected base64 text, got ") + v.type_name());
        }
        try {
          out_.writeBinary(fromBase64(v.get<std::string>()));
        } catch (const CodecError& e) {
          fail(path, e.what());
        }
        return;
      case Kind::Struct:
        record(schema_.record(t.name), v, path);
        return;
      case Kind::List:
      case Kind::Set: {
        if (!v.is_array()) {
          fail(path, std::string("expected an array, got ") + v.type_name());
        }
        TOutputRecursionTracker tracker(out_);
        const auto et = wireType(t.params[0]);
        const auto size = static_cast<uint32_t>(v.size());
        t.kind == Kind::List ? out_.writeListBegin(et, size) : out_.writeSetBegin(et, size);
        for (size_t i = 0; i < v.size(); ++i) {
          value(t.params[0], v[i], path + "[" + std::to_string(i) + "]");
        }
        t.kind == Kind::List ? out_.writeListEnd() : out_.writeSetEnd();
        return;
      }
      case Kind::Map: {
        TOutputRecursionTracker tracker(out_);
        const auto& kt = t.params[0];
        const auto& vt = t.params[1];
        if (v.is_object()) {
          out_.writeMapBegin(wireType(kt), wireType(vt), static_cast<uint32_t>(v.size()));
          for (const auto& [key, item] : v.items()) {
            const auto itemPath = path + "[" + key + "]";
            value(kt, keyFromText(kt, key, itemPath), itemPath);
            value(vt, item, itemPath);
          }
        } else if (v.is_array()) {
          for (const auto& pair : v) {
            if (!pair.is_array() || pair.size() != 2) {
              fail(path, "map entries must be [key, value] pairs");
            }
          }
          out_.writeMapBegin(wireType(kt), wireType(vt), static_cast<uint32_t>(v.size()));
          for (size_t i = 0; i < v.size(); ++i) {
            const auto itemPath = path + "[" + std::to_string(i) + "]";
            value(kt, v[i][0], itemPath);
            value(vt, v[i][1], itemPath);
          }
        } else {
          fail(path, std::string("expected an object or [key, value] pairs, got ") + v.type_name());
        }
        out_.writeMapEnd();
        return;
      }
      case Kind::Void:
        break;
    }
    fail(path, "cannot write a value of type void");
  }

  const Schema& schema_;
  TProtocol& out_;
};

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
      throw TProtocolException(TProtocolException::INVALID_DATA, "unknown wire type " + std::to_string(wt));
  }
}

// Reads `bytes` with the limits every reader of our channels applies; they must outlive it.
std::unique_ptr<ipc::LimitedBinaryProtocol> limitedReaderOf(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(ipc::kMaxMessageBytes)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "a message of " + std::to_string(bytes.size()) +
                                                                 " bytes, more than " +
                                                                 std::to_string(ipc::kMaxMessageBytes));
  }
  return std::make_unique<ipc::LimitedBinaryProtocol>(std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
      TMemoryBuffer::OBSERVE, ipc::createConfiguration()));
}

}  // namespace

json Codec::readMessage(TProtocol& in, std::string_view serviceName) const {
  const Service* svc = nullptr;
  try {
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
  if (type == P::T_EXCEPTION) {
    json x = reader.record(applicationExceptionRecord());
    if (x.contains("type") && x["type"].is_number_integer()) {
      if (const char* n = applicationExceptionTypeName(x["type"].get<int64_t>())) {
        x["type"] = n;
      }
    }
    m["exception"] = std::move(x);
  } else if (!fn) {
    m[type == P::T_REPLY ? "result" : "args"] = reader.generic(P::T_STRUCT);
    m["error"] = "unknown method '" + name + "' of " + svc->name;
  } else if (type == P::T_REPLY) {
    m["result"] = reader.record(fn->result);
  } else {
    m["args"] = reader.record(fn->args);
  }
  in.readMessageEnd();
  return m;
}

void Codec::writeCall(TProtocol& out, std::string_view service, std::string_view method, const json& args,
                      int32_t seqid) const {
  const auto bytes = encodeCall(service, method, args, seqid);
  auto* transport = out.getTransport().get();
  transport->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  transport->writeEnd();
  transport->flush();
}

json Codec::decode(const std::string& message, std::string_view service) const {
  const auto in = limitedReaderOf(message);
  return readMessage(*in, service);
}

std::string Codec::encodeCall(std::string_view serviceName, std::string_view method, const json& args,
                              int32_t seqid) const {
  const Service* svc = nullptr;
  try {
    svc = &schema_.service(serviceName);
  } catch (const SchemaError& e) {
    throw CodecError(e.what());
  }
  const Function* fn = schema_.function(*svc, method);
  if (!fn) {
    throw CodecError("unknown method '" + std::string(method) + "' of " + svc->name);
  }
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin(fn->name, fn->oneway ? P::T_ONEWAY : P::T_CALL, fn->oneway ? 0 : seqid);
  Writer(schema_, out).record(fn->args, args, "args");
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

json Codec::decodeRecord(const std::string& bytes, const Record& record) const {
  const auto in = limitedReaderOf(bytes);
  return Reader(schema_, *in).record(record);
}

std::string Codec::encodeRecord(const Record& record, const json& value) const {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  Writer(schema_, out).record(record, value, "");
  return buffer->getBufferAsString();
}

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
  in.getTransport()->readEnd();
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

std::string toLine(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string toBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      n |= uint8_t(bytes[i + 1]) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw CodecError("base64 text must have a length that is a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t d = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else if (const char* p = pad ? nullptr : std::strchr(kAlphabet, c); p && c) {
        d = static_cast<uint32_t>(p - kAlphabet);
      } else {
        throw CodecError(std::string("invalid base64 character '") + c + "'");
      }
      n = (n << 6) | d;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xff);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xff);
    }
  }
  return out;
}

}  // namespace kiv::thriftjson
