/*
 * Turns one ReadLimits value into the parts of a channel: the message size goes into the
 * configuration under the transports, the element count and element memory into the protocol. A
 * server collects its parts from separate factory calls, so the same limits have to be passed to
 * each, while createClient stacks socket, transport and protocol itself.
 */
#include "shared/IPC/ipctransport.h"

#include <thrift/TOutput.h>

#include "shared/IPC/limitedbinaryprotocol.h"
#include "shared/IPC/messageboundedtransport.h"
#include "shared/IPC/trustedserversocket.h"
#include "shared/IPC/trustedsocket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransportFactory;

namespace {

// A null message is logged as an empty string.
void thriftOutput(const char* message) {
  kiv::logging::write(kiv::logging::Level::info, __FILE__, __LINE__, "thriftOutput", message ? message : "");
}

}  // namespace

std::shared_ptr<TConfiguration> createConfiguration(ReadLimits limits) {
  return std::make_shared<TConfiguration>(limits.maxMessageBytes, limits.maxMessageBytes, kMaxRecursionDepth);
}

std::shared_ptr<TTransportFactory> createTransportFactory(ReadLimits limits) {
  return std::make_shared<MessageBoundedTransportFactory>(kBufferBytes, createConfiguration(limits));
}

namespace {

// Each call makes a new budget, so sharing happens only through the returned pointer. With
// kPeerReadLimits maxElementMemory is 0, which gives null, not a budget of zero bytes.
std::shared_ptr<ElementMemoryBudget> elementMemoryBudget(const ReadLimits& limits) {
  return limits.maxElementMemory == 0
             ? nullptr
             : std::make_shared<ElementMemoryBudget>(limits.maxElementMemory, limits.recordElementBytes);
}

}  // namespace

std::shared_ptr<TProtocolFactory> createProtocolFactory(ReadLimits limits) {
  return std::make_shared<LimitedBinaryProtocolFactory>(limits.maxContainerElements,
                                                        elementMemoryBudget(limits));
}

std::shared_ptr<TServerTransport> createServerTransport(const std::string& path, std::size_t maxConnections,
                                                        std::function<void(const std::string&)> warn) {
  return std::make_shared<TrustedServerSocket>(path, ServerAdmission{maxConnections, std::move(warn)});
}

ClientChannel createClient(const std::string& path, int connectTimeoutMs, ReadLimits limits) {
  ClientChannel channel;
  // One configuration object serves both the socket and the transport over it, so both carry the
  // same message limit.
  auto config = createConfiguration(limits);
  channel.socket = std::make_shared<TrustedSocket>(path, config);
  channel.socket->setConnTimeout(connectTimeoutMs);
  channel.transport = std::make_shared<MessageBoundedTransport>(channel.socket, kBufferBytes, config);
  // The budget made here belongs to this channel alone; two clients created with equal limits do
  // not share it.
  channel.protocol = std::make_shared<LimitedBinaryProtocol>(channel.transport, limits.maxContainerElements,
                                                             elementMemoryBudget(limits));
  return channel;
}

void interruptConnection(apache::thrift::transport::TTransport& transport) {
  // The cast yields null for another transport type, which is then left alone.
  if (auto* bounded = dynamic_cast<MessageBoundedTransport*>(&transport)) {
    bounded->interrupt();
  }
}

void routeThriftOutputToLog() {
  apache::thrift::GlobalOutput.setOutputFunction(&thriftOutput);
}

}  // namespace kiv::ipc
