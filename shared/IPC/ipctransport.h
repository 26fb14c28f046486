// The pieces every program assembles its Thrift channels from: owner-only Unix-domain sockets that
// check their peer's uid, 64 KiB buffered transports that bound each message, and a binary protocol
// with explicit string, container and recursion limits (see ipclimits.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

#include "shared/IPC/ipclimits.h"

namespace kiv::ipc {

// Limits for transports and, through them, protocols: max message and frame size
// limits.maxMessageBytes, recursion depth kMaxRecursionDepth. A fresh object per call.
std::shared_ptr<apache::thrift::TConfiguration> createConfiguration(ReadLimits limits = kPeerReadLimits);

// A server's input and output transport factory: MessageBoundedTransport with kBufferBytes buffers,
// reading messages of up to limits.maxMessageBytes.
std::shared_ptr<apache::thrift::transport::TTransportFactory> createTransportFactory(
    ReadLimits limits = kPeerReadLimits);

// LimitedBinaryProtocol: the binary protocol with kMaxStringBytes and limits.maxContainerElements,
// type codes checked; strict write, lenient read. The protocols of one factory (a server's
// connections) share one limit of element memory, when `limits` sets one.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> createProtocolFactory(
    ReadLimits limits = kPeerReadLimits);

// A TrustedServerSocket for the path; listen() (by the server, or the caller) binds it. Throws
// std::length_error / std::invalid_argument for a path that cannot be a socket address. A server
// that runs a thread per connection passes a limit of connections (kMaxPeerConnections) and where
// refusals are logged.
std::shared_ptr<apache::thrift::transport::TServerTransport> createServerTransport(
    const std::string& path, std::size_t maxConnections = 0,
    std::function<void(const std::string&)> warn = nullptr);

// One client end: the socket (connect time-out set), the buffered transport over it and the protocol
// over that, reading replies within `limits` (kEngineReadLimits for a client of the engine). Not
// connected: transport->open() connects and checks the server's uid.
struct ClientChannel {
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};
ClientChannel createClient(const std::string& path, int connectTimeoutMs = kConnectTimeoutMs,
                           ReadLimits limits = kPeerReadLimits);

// Any thread: makes a read or write blocked on the connection under one of our client transports,
// and every later one, fail at once (MessageBoundedTransport::interrupt); the descriptor stays
// allocated until the transport is closed. The caller keeps it from overlapping the transport's
// open() and close(). Does nothing for any other transport.
void interruptConnection(apache::thrift::transport::TTransport& transport);

// Sends Thrift's own messages (a dropped connection's reason among them) to our log at info level.
// For programs without a routing of their own; the last call of any program's routing wins.
void routeThriftOutputToLog();

}  // namespace kiv::ipc
