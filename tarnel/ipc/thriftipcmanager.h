// One Thrift channel pair over Unix-domain sockets: a server for the service the engine offers
// (on its own thread) and the client end toward the peer, which the engine's senders use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/thread/thread.hpp>

namespace apache::thrift {
class TProcessor;
namespace protocol {
class TProtocol;
}
namespace server {
class TServer;
}
namespace transport {
class TTransport;
}
}  // namespace apache::thrift

namespace kiv {

class ExitSignal;

// After construction the server socket listens (a stale socket of an earlier run was replaced)
// and the client is not connected. Peers that connect before startServer() wait in the listen
// queue. One connection is served at a time, its requests one after another on the server
// thread. A failure that ends serving outside shutdown fires the exit signal with the error.
// `exitSignal` must outlive the manager; the destructor must not run on the server thread.
class ThriftIpcManager {
 public:
  // Throws the transport's exception when the socket cannot be set up (something other than
  // our own stale socket at `serverPipe`, bind or listen failures) and std::length_error or
  // std::invalid_argument for a path that cannot be a socket address.
  ThriftIpcManager(const std::string& serverPipe, const std::string& clientPipe,
                   const std::shared_ptr<apache::thrift::TProcessor>& processor, ExitSignal& exitSignal);
  // Stops the server, wakes a call blocked on the client, joins the server thread and closes the
  // client. The owner takes the client back from the senders it gave it to before (their calls
  // in flight end first); only the server thread's handlers may use it still.
  ~ThriftIpcManager();
  // It owns a thread that refers to it and a listening socket.
  ThriftIpcManager(const ThriftIpcManager&) = delete;
  ThriftIpcManager& operator=(const ThriftIpcManager&) = delete;

  // Starts the server thread. Called once; a second call joins the first thread before it
  // replaces it.
  void startServer();

  // One connection attempt (3,000 ms connect time-out); throws TTransportException when nobody
  // listens at the client path or the peer is not trusted, and leaves the client closed, so a
  // later call may try again.
  void startSender();
  // Closes the client; nothing else may use it meanwhile.
  void stopSender();

  // The client end; the owner builds its generated client on the protocol and serialises its
  // own use of both.
  std::shared_ptr<apache::thrift::transport::TTransport> getSender() const;
  std::shared_ptr<apache::thrift::protocol::TProtocol> getSenderProtocol() const;

 private:
  void runServer();

  ExitSignal& exitSignal_;
  std::shared_ptr<apache::thrift::transport::TTransport> clientTransport_;
  std::shared_ptr<apache::thrift::server::TServer> server_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> clientProtocol_;
  // Set before the owner stops the server, so that the end of serving is not taken for a
  // failure.
  std::atomic<bool> stopping_{false};
  boost::thread serverThread_;
};

}  // namespace kiv
