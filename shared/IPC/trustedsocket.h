// The client end of every Thrift channel of ours: a Unix-domain socket that talks only to a server
// running as our own user.
#pragma once

#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TSocket.h>

namespace kiv::ipc {

// open() connects (within the connect time-out set with setConnTimeout) and then checks the server
// with SO_PEERCRED; a server of another uid leaves the socket closed and open() throws
// TTransportException(NOT_OPEN) whose text names the server's uid and pid. A server whose listen
// queue is full is tried again until the time-out passes; then open() throws
// TTransportException(NOT_OPEN) saying it timed out. Credentials are read only from a socket that
// has a peer. A failed connect leaves the socket closed too, so a later open() tries again. The
// send, receive, keep-alive and linger settings apply as TSocket applies them.
class TrustedSocket : public apache::thrift::transport::TSocket {
 public:
  // Throws std::length_error or std::invalid_argument for a path that cannot be a socket address.
  explicit TrustedSocket(const std::string& path,
                         std::shared_ptr<apache::thrift::TConfiguration> config = nullptr);

  void open() override;

 private:
  void connectSocket();

  std::string socketPath_;
};

}  // namespace kiv::ipc
