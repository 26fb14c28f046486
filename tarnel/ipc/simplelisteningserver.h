// A Thrift server that serves one connection at a time and runs that connection's requests
// inline on the serving thread, so that all calls of a channel are serial, in arrival order.
#pragma once

#include <memory>

#include <thrift/server/TServer.h>

namespace kiv {

// Listens when constructed, so that peers may connect (and queue) before serve() runs. A
// second peer waits in the listen queue until the current connection ends.
class SimpleListeningServer : public apache::thrift::server::TServer {
 public:
  // Calls listen() on the server transport: a failure to bind or listen leaves the constructor.
  SimpleListeningServer(const std::shared_ptr<apache::thrift::TProcessor>& processor,
                        const std::shared_ptr<apache::thrift::transport::TServerTransport>& serverTransport,
                        const std::shared_ptr<apache::thrift::transport::TTransportFactory>& transportFactory,
                        const std::shared_ptr<apache::thrift::protocol::TProtocolFactory>& protocolFactory);
  ~SimpleListeningServer() override;

  // The accept loop. Returns after stop(), at end of file of the server transport, or after a
  // failure of the server socket (reported to Thrift's global output); closes the listening
  // socket before it returns (the socket file stays on disk). Exceptions other than transport
  // failures leave it.
  void serve() override;

  // Any thread: ends a blocked accept and a blocked read of the open connection; serve() then
  // returns.
  void stop() override;
};

}  // namespace kiv
