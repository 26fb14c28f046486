// A Thrift processor that logs each incoming message and its reply as JSON lines around a
// generated processor, which still does the serving. A message over the limits of our channels'
// readers, the codec's included, or holding a string that is not UTF-8 text, is logged as an
// error and refused with TProtocolException before the generated processor reads it.
#pragma once

#include <thrift/TProcessor.h>

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kiv::thriftjson {

class Codec;
class PeerLog;

class LoggingProcessor : public apache::thrift::TProcessor {
 public:
  // `codec` and `log` must outlive the processor.
  LoggingProcessor(std::shared_ptr<apache::thrift::TProcessor> generated, const Codec& codec,
                   std::string service, PeerLog& log);

  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* connectionContext) override;

 private:
  // Returns the line logged: the decoded message, or its decoding error; throws
  // TProtocolException when the message is over the readers' limits.
  nlohmann::json logMessage(const char* event, const std::string& bytes);

  std::shared_ptr<apache::thrift::TProcessor> generated_;
  const Codec& codec_;
  std::string service_;
  PeerLog& log_;
};

}  // namespace kiv::thriftjson
