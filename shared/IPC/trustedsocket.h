// The client end of every Thrift channel of ours: a Unix-domain socket that talks only to a server
// running as our own user.
#pragma once

#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TSocket.h>

namespace kiv::ipc {

// A socket whose buffered transport may call recv() and send() on its descriptor itself, skipping
// the socket's read() and write() layers, while that means the same: no time-out is set and no
// interrupt listener is polled. Any result but bytes moved is then left to read() and write().
class PlainSocket {
 public:
  // The descriptor while a plain recv() means what read() does; else -1.
  virtual int plainReadDescriptor() const = 0;
  // The descriptor while a plain send() means what write() does; else -1.
  virtual int plainWriteDescriptor() const = 0;
  // Told after a plain recv() that brought bytes.
  virtual void plainReceived() {}
  // Orders what threads did through the socket, up to their last close(), before what the caller
  // does next (see MessageBoundedTransport::afterLastClose).
  virtual void afterLastClose() const {}

 protected:
  ~PlainSocket() = default;
};

// open() connects (within the connect time-out set with setConnTimeout) and then checks the server
// with SO_PEERCRED; a server of another uid leaves the socket closed and open() throws
// TTransportException(NOT_OPEN) whose text names the server's uid and pid. A server whose listen
// queue is full is tried again until the time-out passes; then open() throws
// TTransportException(NOT_OPEN) saying it timed out. Credentials are read only from a socket that
// has a peer. A failed connect leaves the socket closed too, so a later open() tries again. The
// send, receive, keep-alive and linger settings apply as TSocket applies them.
class TrustedSocket : public apache::thrift::transport::TSocket, public PlainSocket {
 public:
  // Throws std::length_error or std::invalid_argument for a path that cannot be a socket address.
  explicit TrustedSocket(const std::string& path,
                         std::shared_ptr<apache::thrift::TConfiguration> config = nullptr);

  void open() override;
  int plainReadDescriptor() const override { return recvTimeout_ == 0 ? socket_ : THRIFT_INVALID_SOCKET; }
  int plainWriteDescriptor() const override { return sendTimeout_ == 0 ? socket_ : THRIFT_INVALID_SOCKET; }

 private:
  void connectSocket();

  std::string socketPath_;
};

}  // namespace kiv::ipc
