// How the stand-ins serve a service: a thread for each connection on our trusted socket, at most
// kMaxPeerConnections of them open at once, the peer read limits, and the protocols of only the
// newest connections kept, so that a flood of connections costs neither threads nor memory
// without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

// The connections whose protocols a stand-in's server keeps: as many as the servers of the
// programs we stand in for keep.
inline constexpr std::size_t kKeptConnections = 8;

// The listening socket at `path`, closing each connection beyond kMaxPeerConnections open at once
// with the reason given to `warn` (on the accepting thread).
std::shared_ptr<apache::thrift::transport::TServerTransport> createPeerServerSocket(
    const std::string& path, std::function<void(const std::string&)> warn);

// The server of `processor` on `socket`, its event handler an ipc::ProtocolKeeper of
// kKeptConnections. Not started: the caller serves it with an ipc::ServerThread.
std::shared_ptr<apache::thrift::server::TThreadedServer> makePeerServer(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> socket);

}  // namespace kiv::thriftjson
