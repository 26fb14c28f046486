// A Thrift server that serves one connection at a time and runs that connection's requests
// inline on the serving thread, so that all calls of a channel are serial, in arrival order.
#pragma once

#include <chrono>
#include <memory>

#include <thrift/server/TServer.h>

namespace kiv {

// How long a request may take to arrive in full once its first byte is in. A peer that stops in
// the middle of a message would otherwise hold the channel against every other peer for good. The
// largest message crosses a local socket in well under a second; the margin is for a peer that is
// starved of CPU or memory, whose half-sent message would be lost with its connection.
inline constexpr std::chrono::milliseconds kMessageReadTimeout{30000};

// Listens when constructed, so that peers may connect (and queue) before serve() runs. A
// second peer waits in the listen queue until the current connection ends, unless the current
// one has not sent a byte yet: that one is dropped with a warning as soon as another peer waits.
// An idle connection (between messages) is kept as long as the peer likes; a connection whose request does
// not arrive in full within `messageReadTimeout` of its first byte is dropped with a warning, and the server
// goes on to the next peer. Handlers' run time does not count towards it.
class SimpleListeningServer : public apache::thrift::server::TServer {
 public:
  // Calls listen() on the server transport: a failure to bind or listen leaves the constructor.
  SimpleListeningServer(const std::shared_ptr<apache::thrift::TProcessor>& processor,
                        const std::shared_ptr<apache::thrift::transport::TServerTransport>& serverTransport,
                        const std::shared_ptr<apache::thrift::transport::TTransportFactory>& transportFactory,
                        const std::shared_ptr<apache::thrift::protocol::TProtocolFactory>& protocolFactory,
                        std::chrono::milliseconds messageReadTimeout = kMessageReadTimeout);
  ~SimpleListeningServer() override;

  // The accept loop. Returns after stop(), at end of file of the server transport, or after a
  // failure of the server socket (reported to Thrift's global output); closes the listening
  // socket before it returns (the socket file stays on disk). Exceptions other than transport
  // failures leave it.
  void serve() override;

  // Any thread: ends a blocked accept and a blocked read of the open connection; serve() then
  // returns.
  void stop() override;

 private:
  std::chrono::milliseconds messageReadTimeout_;
};

}  // namespace kiv
