// What the codec's reader and writer share: the wire type of a schema type, the names of
// message and exception types, and the limits every reader of our channels applies.
#pragma once

#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shared/IPC/limitedbinaryprotocol.h"
#include "testing/thriftjson/schema.h"

namespace kiv::thriftjson::wire {

apache::thrift::protocol::TType wireType(const Type& t);
// nullptr for a type outside the protocol's four.
const char* messageTypeName(apache::thrift::protocol::TMessageType t);
// Thrift's own TApplicationException, as it travels in exception messages.
const Record& applicationExceptionRecord();
const char* applicationExceptionTypeName(int64_t type);
// The engine's count limit, for a protocol that does not apply it itself (every protocol of our
// channels does: LimitedBinaryProtocol).
void requireCount(const char* container, uint32_t count);
// Keys of these types travel as JSON object keys.
bool isObjectKey(const Type& key);
// Copies one value of wire type `wt` from `in` to `out`.
void copyValue(apache::thrift::protocol::TProtocol& in, apache::thrift::protocol::TProtocol& out,
               apache::thrift::protocol::TType wt);
// Reads `bytes` with the limits every reader of our channels applies; they must outlive it.
std::unique_ptr<ipc::LimitedBinaryProtocol> limitedReaderOf(const std::string& bytes);

}  // namespace kiv::thriftjson::wire
