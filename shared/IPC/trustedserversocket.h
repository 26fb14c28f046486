// The listening Unix-domain socket of every Thrift server of ours: owner-only from the first moment
// a client could connect, and serving only peers that run as our own user.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <thrift/transport/TServerSocket.h>

namespace kiv::ipc {

// listen():
// - a socket file left at the path by an earlier run of ours (a socket owned by our uid, the path
//   not followed if it is a symlink, that refuses a connection) is removed;
// - a socket of ours that a server still listens on (it accepts a connection, or its listen queue
//   is full) is left to that server, and listen() throws TTransportException(NOT_OPEN) saying the
//   path is in use by a running server;
// - anything else there (a regular file, a symlink, a folder, another user's socket) is never
//   touched and listen() throws TTransportException(NOT_OPEN) naming it;
// - the socket file is bound owner-only (the umask is narrowed around bind; other threads that
//   make files in that moment get owner-only ones too) and made 0600 before listen, so no other
//   user can ever connect;
// - the file stays on disk after close(); the next listen() replaces it;
// - listen() on a socket that already listens does nothing (servers that listen in serve() may be
//   given a transport that listens already).
// Accepting checks every connection with SO_PEERCRED: a peer of another uid is logged, closed and
// accept goes on. With a limit of connections, a connection accepted while that many are open
// takes the place of the oldest one whose peer has sent nothing since it was made, which is shut
// down (a connection that has spoken keeps its place between messages as long as it likes); when
// every one has spoken, the new one is logged and closed at once, and accept goes on. A server that
// runs a thread per connection would otherwise give a peer a thread for every connection it cares
// to open, and silent ones would keep out a peer that speaks.
// Accepted connections read and write the socket directly, without a poll of an interrupt pipe
// before each read. interruptChildren() (any thread) shuts every open accepted connection down
// instead, so that a blocked read ends at end of file and a blocked write fails; a connection
// accepted after it is shut down as soon as it is made, until the next listen(). A connection's
// descriptor is never shut down once the connection is closed, so a reused number is safe.
// Who a server turns away besides other users, and where that is told.
struct ServerAdmission {
  std::size_t maxConnections = 0;  // open at once; 0: no limit
  // Called on the accepting thread with the reason a connection was closed; empty: our log.
  std::function<void(const std::string&)> warn;
};

class TrustedServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  // Throws std::length_error or std::invalid_argument for a path that cannot be a socket address.
  explicit TrustedServerSocket(const std::string& path, ServerAdmission admission = {});

  void listen() override;
  void interruptChildren() override;

  // The open accepted connections (defined beside the implementation).
  class Children;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

 private:
  void refuse(const std::string& reason);

  std::string socketPath_;
  ServerAdmission admission_;
  // Shared with the accepted connections, which may outlive the server socket.
  std::shared_ptr<Children> children_;
};

}  // namespace kiv::ipc
