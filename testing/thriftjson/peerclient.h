// One client connection of a stand-in peer: sends calls given as JSON to a service's socket
// and returns the decoded replies, logging both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace apache::thrift::protocol {
class TProtocol;
}
namespace apache::thrift::transport {
class TSocket;
}

namespace kiv::thriftjson {

class Codec;
class PeerLog;

class PeerClient {
 public:
  // `codec` and `log` must outlive the client. The connection is made by the first call and
  // made again after a failure; until `connectTimeout` passes, a socket that is missing or not
  // accepting yet is tried again, so peers may start in any order.
  PeerClient(const Codec& codec, std::string service, std::filesystem::path socket, PeerLog& log,
             std::chrono::milliseconds connectTimeout);
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  const std::string& service() const { return service_; }

  // Sends `method` with `args`. A two-way call waits for its reply and returns it (type
  // "reply" or "exception"); a one-way call returns null. Throws CodecError for a call that
  // does not fit the schema, Thrift's exceptions for transport failures.
  nlohmann::json call(const std::string& method, const nlohmann::json& args);

  // Ends a wait for a connection or a reply from another thread; later calls fail.
  void interrupt();

 private:
  struct Channel;
  std::shared_ptr<Channel> connect();
  void drop(const std::shared_ptr<Channel>& channel);

  const Codec& codec_;
  std::string service_;
  std::filesystem::path socket_;
  PeerLog& log_;
  std::chrono::milliseconds connectTimeout_;
  int32_t nextSeqid_ = 1;

  std::mutex mutex_;  // guards channel_ and interrupted_
  std::condition_variable interruptedCv_;
  std::shared_ptr<Channel> channel_;
  bool interrupted_ = false;
};

}  // namespace kiv::thriftjson
