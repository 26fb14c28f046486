// The codec's writing half: JSON to binary-protocol calls and records, by the schema.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cctype>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/codecwire.h"

namespace kiv::thriftjson {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TOutputRecursionTracker;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using nlohmann::json;
using wire::wireType;
namespace P = apache::thrift::protocol;

// Walks a JSON value and its schema type side by side, writing each piece to the protocol as it is
// checked. A mistake deep in the value therefore throws after earlier parts have gone out, which
// is why the callers below write into a memory buffer that is dropped on failure. The schema and
// the protocol are held by reference and must outlive the writer.
class Writer {
 public:
  Writer(const Schema& schema, TProtocol& out) : schema_(schema), out_(out) {}

  // Null counts as an empty object, so a call without arguments may pass either. Unknown keys are
  // refused before this struct writes anything, and fields go out in schema order, whatever the
  // order in the JSON.
  void record(const Record& r, const json& v, const std::string& path) {
    if (!v.is_object() && !v.is_null()) {
      fail(path, "expected an object for " + r.name + ", got " + v.type_name());
    }
    // Counts nesting depth and throws at the protocol's limit. Without it, a record with a
    // required field of its own type would recurse without end, as each zero value needs another
    // one inside.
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
      // An explicit null is treated like a missing key: the field is left out unless it is
      // required.
      const json* fv = v.is_object() && v.contains(f.name) ? &v.at(f.name) : nullptr;
      // Declared outside the branch because fv may point to it until value() has run.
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
  // Enums fall to the default with the integers, and their 0 is written without a check that such
  // a member exists. An empty array serves for maps too, since value() accepts a list of pairs for
  // them.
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
    // Unsigned values are compared before the conversion to int64_t, which would wrap large ones:
    // 18446744073709551615 would turn into -1 and pass the range check of even an i8. The cast of
    // hi is exact because the callers pass a type's maximum, which is positive.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
      fail(path, "integer " + v.dump() + " out of range");
    }
    const auto n = v.get<int64_t>();
    if (n < lo || n > hi) {
      fail(path, "integer " + v.dump() + " out of range");
    }
    return n;
  }

  // Takes the range from T itself, so the narrowing cast cannot change the number: 300 for an
  // int8_t fails against 127 before it is cast.
  template <typename T>
  static T bounded(const json& v, const std::string& path) {
    return static_cast<T>(integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path));
  }

  // Names must be members of the enum, but a number only has to fit 32 bits. This lets a test send
  // a value that the schema does not know.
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
      // A leading digit or minus sign marks a number, since Thrift identifiers cannot start with
      // either. Other enum text is returned as it is, and value() looks the name up.
      if (kt.kind == Kind::Enum && !text.empty() &&
          (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return parseInteger(text, path);
      }
      return text;
    }
    if (kt.kind == Kind::I8 || kt.kind == Kind::I16 || kt.kind == Kind::I32 || kt.kind == Kind::I64) {
      // Only the syntax is checked here; the range check follows when value() writes the key. For
      // an i8 key, "300" parses here and is refused there.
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
    // Catches both kinds of bad text: stoll throws on empty, non-numeric or overflowing input,
    // leaving used at 0, and stops early on trailing characters, so "12x" gives used 2 against a
    // size of 3.
    if (used == 0 || used != text.size()) {
      fail(path, "map key '" + text + "' is not an integer");
    }
    return n;
  }

  // Calls itself for elements, keys and map values, and record() for structs, extending the path
  // on the way so that an error names its place, such as args.shades[0].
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
        // Integers are accepted too, so 3 is written as 3.0.
        if (!v.is_number()) {
          fail(path, std::string("expected a number, got ") + v.type_name());
        }
        out_.writeDouble(v.get<double>());
        return;
      case Kind::String:
        // The contains() test must come before the lookups, because operator[] on a const object
        // requires the key to exist.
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
          // Rethrown through fail() so that the message gains the path, which the base64 decoder
          // does not know.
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
        // The count goes out ahead of the elements, so exactly this many must follow or the reader
        // loses its place.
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
        // An object serves key types that have a text form; other keys, such as structs, need the
        // array of pairs. A pair list may repeat a key, and both entries are then written.
        if (v.is_object()) {
          out_.writeMapBegin(wireType(kt), wireType(vt), static_cast<uint32_t>(v.size()));
          for (const auto& [key, item] : v.items()) {
            const auto itemPath = path + "[" + key + "]";
            value(kt, keyFromText(kt, key, itemPath), itemPath);
            value(vt, item, itemPath);
          }
        } else if (v.is_array()) {
          // Every pair is checked before the header is written, and the indexing of v[i][0] and
          // v[i][1] below relies on it.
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

}  // namespace

void Codec::writeCall(TProtocol& out, std::string_view service, std::string_view method, const json& args,
                      int32_t seqid) const {
  // The whole message is encoded before the transport is touched, so bad arguments leave the
  // connection as it was. The bytes bypass out and are in binary-protocol form whichever protocol
  // it is.
  const auto bytes = encodeCall(service, method, args, seqid);
  auto* transport = out.getTransport().get();
  transport->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  transport->writeEnd();
  transport->flush();
}

std::string Codec::encodeCall(std::string_view serviceName, std::string_view method, const json& args,
                              int32_t seqid) const {
  const Service* svc = nullptr;
  try {
    svc = &schema_.service(serviceName);
  } catch (const SchemaError& e) {
    // Turned into CodecError so that callers handle an unknown service and an unknown method the
    // same way.
    throw CodecError(e.what());
  }
  const Function* fn = schema_.function(*svc, method);
  if (!fn) {
    throw CodecError("unknown method '" + std::string(method) + "' of " + svc->name);
  }
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  // A oneway call gets sequence id 0 whatever the caller passed, as no reply will have to be
  // matched to it.
  out.writeMessageBegin(fn->name, fn->oneway ? P::T_ONEWAY : P::T_CALL, fn->oneway ? 0 : seqid);
  Writer(schema_, out).record(fn->args, args, "args");
  out.writeMessageEnd();
  return buffer->getBufferAsString();
}

// Writes the bare struct without a message header. The empty path makes errors start at the
// field's own name.
std::string Codec::encodeRecord(const Record& record, const json& value) const {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  Writer(schema_, out).record(record, value, "");
  return buffer->getBufferAsString();
}

}  // namespace kiv::thriftjson
