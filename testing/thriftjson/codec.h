// Turns Thrift binary-protocol messages of any service of a Schema into JSON and JSON into
// call messages, so that stand-in peers can log and send every method without per-method code.
//
// Message form:
//   {"method": "getItem", "type": "call"|"oneway"|"reply"|"exception", "seqid": 7,
//    "args": {...}}                        calls and one-way calls, keyed by argument name
//    "result": {"success": ...} or {"error": {...}}   replies, keyed by result field name
//    "exception": {"message": "...", "type": "UNKNOWN_METHOD"}   Thrift's application exception
// Values: integers and doubles as JSON numbers; bool as true/false; strings as JSON strings
// (when encoding, {"base64": "..."} also gives a string's bytes, for bytes that are not UTF-8);
// binary as standard base64 (RFC 4648, padded); enumerations by member name when the value
// is a member (else the number; both are accepted when encoding); records as objects keyed
// by field name (unset optional fields are absent); lists and sets as arrays; maps whose keys
// are strings, enumerations or integers as objects, other maps as arrays of [key, value].
// Fields the schema does not explain (unknown id, or a known id with another wire type) are
// decoded from their wire types and keyed by their id as a decimal string ("7").
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "testing/thriftjson/schema.h"

namespace apache::thrift::protocol {
class TProtocol;
}

namespace kiv::thriftjson {

// A JSON value that does not fit the schema, or a method or service the schema lacks.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Codec {
 public:
  // `schema` must outlive the codec.
  explicit Codec(const Schema& schema) : schema_(schema) {}

  const Schema& schema() const { return schema_; }

  // Reads one whole message of `service` off `in`. A method the schema does not know is still
  // read whole (the result carries "error"), so the stream stays in step. The engine's container
  // limits apply (ipclimits.h): more than kMaxContainerElements elements, or, when `in` is a
  // LimitedBinaryProtocol, more than the rest of the message can hold at their smallest (a
  // record's: its required fields), throw TProtocolException(SIZE_LIMIT) before the container
  // is read.
  nlohmann::json readMessage(apache::thrift::protocol::TProtocol& in, std::string_view service) const;
  // Writes a call of `method`, as a one-way message when the method is one-way, and flushes.
  // Arguments are keyed by name; absent ones are not written, except that a record's required
  // fields are written as zero (false, "", empty) as a generated writer writes an unset
  // required member. Throws CodecError before writing anything when the method is unknown or
  // an argument does not fit.
  void writeCall(apache::thrift::protocol::TProtocol& out, std::string_view service, std::string_view method,
                 const nlohmann::json& args, int32_t seqid) const;

  // The same over bytes in the binary protocol, read with every limit of our channels.
  nlohmann::json decode(const std::string& message, std::string_view service) const;
  std::string encodeCall(std::string_view service, std::string_view method, const nlohmann::json& args,
                         int32_t seqid) const;

  // One record (no message header), e.g. a generated args record written on its own.
  nlohmann::json decodeRecord(const std::string& bytes, const Record& record) const;
  std::string encodeRecord(const Record& record, const nlohmann::json& value) const;

 private:
  const Schema& schema_;
};

// Copies one whole binary-protocol message off `in`, by wire types alone, so that it can be
// decoded and then handed to a generated processor. Containers above kMaxContainerElements throw
// TProtocolException(SIZE_LIMIT).
std::string readRawMessage(apache::thrift::protocol::TProtocol& in);

// One line of JSON; strings that are not valid UTF-8 are repaired rather than refused.
std::string toLine(const nlohmann::json& value);

std::string toBase64(std::string_view bytes);
// Throws CodecError on characters outside the alphabet or a wrong length.
std::string fromBase64(std::string_view text);

}  // namespace kiv::thriftjson
