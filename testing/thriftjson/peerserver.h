// How the stand-ins serve a service: a thread for each connection on our trusted socket, at most
// kMaxPeerConnections of them open at once, the peer read limits, and the protocols of only the
// newest connections kept, so that a flood of connections costs neither threads nor memory
// without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "shared/IPC/protocolkeeper.h"

namespace apache::thrift {
class TProcessor;
}
namespace apache::thrift::server {
class TThreadedServer;
}
namespace apache::thrift::transport {
class TServerTransport;
}

namespace kiv::thriftjson {

// Keeps the protocols of the newest connections and tells when the server listens (serve() calls
// preServe() right after listen()).
class PeerServerEvents : public kiv::ipc::ProtocolKeeper {
 public:
  // As many as the servers of the programs we stand in for keep.
  static constexpr std::size_t kKeptConnections = 8;

  explicit PeerServerEvents(std::promise<void>& listening)
      : ProtocolKeeper(kKeptConnections), listening_(listening) {}
  void preServe() override { listening_.set_value(); }

 private:
  std::promise<void>& listening_;
};

// The listening socket at `path`, closing each connection beyond kMaxPeerConnections open at once
// with the reason given to `warn` (on the accepting thread).
std::shared_ptr<apache::thrift::transport::TServerTransport> createPeerServerSocket(
    const std::string& path, std::function<void(const std::string&)> warn);

// The server of `processor` on `socket`; `listening` is fulfilled once it listens. Not started:
// the caller runs serve() on a thread of its own.
std::shared_ptr<apache::thrift::server::TThreadedServer> makePeerServer(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> socket, std::promise<void>& listening);

}  // namespace kiv::thriftjson
