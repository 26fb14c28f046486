// A Thrift processor that logs each incoming message and its reply as JSON lines around a
// generated processor, which still does the serving.
#pragma once

#include <thrift/TProcessor.h>
#include <memory>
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
  // Returns the message's method name, or "" when it could not be decoded.
  std::string logMessage(const char* event, const std::string& bytes);

  std::shared_ptr<apache::thrift::TProcessor> generated_;
  const Codec& codec_;
  std::string service_;
  PeerLog& log_;
};

}  // namespace kiv::thriftjson
