// A Thrift processor that logs each incoming message and its reply as JSON lines around a
// generated processor, which still does the serving. A message holding a string that is not
// UTF-8 text ends the connection unserved, as it does with the real peers.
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
  // Returns the line logged: the decoded message, or its decoding error.
  nlohmann::json logMessage(const char* event, const std::string& bytes);

  std::shared_ptr<apache::thrift::TProcessor> generated_;
  const Codec& codec_;
  std::string service_;
  PeerLog& log_;
};

}  // namespace kiv::thriftjson
