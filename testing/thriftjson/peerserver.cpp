#include "testing/thriftjson/peerserver.h"

#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerTransport.h>

#include <utility>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/protocolkeeper.h"

namespace kiv::thriftjson {

std::shared_ptr<apache::thrift::transport::TServerTransport> createPeerServerSocket(
    const std::string& path, std::function<void(const std::string&)> warn) {
  return kiv::ipc::createServerTransport(path, kiv::ipc::kMaxPeerConnections, std::move(warn));
}

std::shared_ptr<apache::thrift::server::TThreadedServer> makePeerServer(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> socket) {
  auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
      std::move(processor), std::move(socket), kiv::ipc::createTransportFactory(),
      kiv::ipc::createProtocolFactory());
  // Set before the server is returned, so that the keeper is in place by the first connection.
  server->setServerEventHandler(std::make_shared<kiv::ipc::ProtocolKeeper>(kKeptConnections));
  return server;
}

}  // namespace kiv::thriftjson
