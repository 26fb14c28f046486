#include "testing/thriftjson/loggingprocessor.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/text.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/limitedbinaryprotocol.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/peerlog.h"

namespace kiv::thriftjson {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// Whether every string in a decoded message is UTF-8 text (binary fields decode as base64).
bool holdsOnlyText(const nlohmann::json& value) {
  if (value.is_string()) {
    return platform::text::isValidUtf8(value.get_ref<const std::string&>());
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!platform::text::isValidUtf8(key) || !holdsOnlyText(member)) {
        return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!holdsOnlyText(element)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

LoggingProcessor::LoggingProcessor(std::shared_ptr<apache::thrift::TProcessor> generated, const Codec& codec,
                                   std::string service, PeerLog& log)
    : generated_(std::move(generated)), codec_(codec), service_(std::move(service)), log_(log) {}

nlohmann::json LoggingProcessor::logMessage(const char* event, const std::string& bytes) {
  nlohmann::json line;
  try {
    line = codec_.decode(bytes, service_);
  } catch (const apache::thrift::protocol::TProtocolException&) {
    throw;
  } catch (const std::exception& e) {
    // The generated processor still gets the bytes and answers as it would; only the log
    // line loses its detail.
    line = {{"error", std::string("cannot decode: ") + e.what()}};
  }
  line["event"] = event;
  line["service"] = service_;
  log_.emit(line);
  return line;
}

bool LoggingProcessor::process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
                               void* connectionContext) {
  // The message is copied off the connection whole first, so that it can be logged before
  // the handler runs, however the generated reader would treat it.
  // A message over the limits every reader of ours applies (the codec's too) is refused whole:
  // the handler never sees it and the connection ends, as with the engine.
  std::string request;
  nlohmann::json line;
  try {
    request = readRawMessage(*in);
    line = logMessage("in", request);
  } catch (const apache::thrift::protocol::TProtocolException& e) {
    log_.emit({{"event", "error"}, {"service", service_}, {"error", e.what()}});
    throw;
  }
  if (!holdsOnlyText(line)) {
    // The real peers read a string as UTF-8 text and cannot go on with a connection that
    // carries other bytes in one; the stand-ins end it as they would.
    log_.emit({{"event", "error"}, {"service", service_}, {"error", "a string is not UTF-8 text"}});
    throw TProtocolException(TProtocolException::INVALID_DATA, "a string is not UTF-8 text");
  }
  const std::string method = line.contains("method") && line["method"].is_string()
                                 ? line["method"].get<std::string>()
                                 : std::string();

  // The generated processor reads the copy with the same limits as the connection.
  auto requestBuffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(request.data())), static_cast<uint32_t>(request.size()),
      TMemoryBuffer::OBSERVE, kiv::ipc::createConfiguration());
  auto replyBuffer = std::make_shared<TMemoryBuffer>();
  const bool ok = generated_->process(std::make_shared<kiv::ipc::LimitedBinaryProtocol>(requestBuffer),
                                      std::make_shared<TBinaryProtocol>(replyBuffer), connectionContext);

  const std::string reply = replyBuffer->getBufferAsString();
  if (!reply.empty()) {
    try {
      logMessage("out", reply);
    } catch (const apache::thrift::protocol::TProtocolException& e) {
      log_.emit({{"event", "error"}, {"service", service_}, {"error", e.what()}});
    }
    auto transport = out->getTransport();
    transport->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
    transport->writeEnd();
    transport->flush();
  }
  // Only now: a script that waits for this call may stop the peer next, and the caller must
  // have its reply by then.
  if (!method.empty()) {
    log_.noteReceived(service_, method);
  }
  return ok;
}

}  // namespace kiv::thriftjson
