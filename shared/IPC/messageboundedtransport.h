// The buffered transport of every Thrift channel of ours: counts the bytes of each incoming message
// and closes the connection when one grows past kMaxMessageBytes.
#pragma once

#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

namespace kiv::ipc {

// A TBufferedTransport whose reads are charged to the message being read; readEnd(), which the
// generated processors and clients call after every message, starts the next one. Thrift's own
// per-transport budget (remainingMessageSize_) is only ever reset by transports that frame messages,
// so on a long-lived buffered connection it runs out after the configured size in total and drops a
// healthy connection; this transport resets it per message as well. Reads larger than the buffer go
// straight to the socket instead of through the buffer.
class MessageBoundedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  MessageBoundedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          std::uint32_t bufferBytes, std::shared_ptr<apache::thrift::TConfiguration> config);

  std::uint32_t read_virt(std::uint8_t* buf, std::uint32_t len) override;
  std::uint32_t readAll_virt(std::uint8_t* buf, std::uint32_t len) override;
  void consume_virt(std::uint32_t len) override;
  // Ends the message being read and returns its size in bytes.
  std::uint32_t readEnd() override;

  // Bytes charged to the message being read.
  std::uint64_t messageBytes() const { return messageBytes_; }

 private:
  void requireRoomFor(std::uint64_t len);

  std::uint64_t messageBytes_ = 0;
};

// Wraps every accepted connection in a MessageBoundedTransport; one factory serves input and output.
class MessageBoundedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  MessageBoundedTransportFactory(std::uint32_t bufferBytes,
                                 std::shared_ptr<apache::thrift::TConfiguration> config);

  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::uint32_t bufferBytes_;
  std::shared_ptr<apache::thrift::TConfiguration> config_;
};

}  // namespace kiv::ipc
