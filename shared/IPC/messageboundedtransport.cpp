#include "shared/IPC/messageboundedtransport.h"

#include <cstring>
#include <string>

#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

MessageBoundedTransport::MessageBoundedTransport(std::shared_ptr<TTransport> transport,
                                                 std::uint32_t bufferBytes,
                                                 std::shared_ptr<TConfiguration> config)
    : TBufferedTransport(std::move(transport), bufferBytes, std::move(config)) {}

void MessageBoundedTransport::requireRoomFor(std::uint64_t len) {
  const auto limit = static_cast<std::uint64_t>(getMaxMessageSize());
  if (messageBytes_ + len > limit) {
    KIV_LOG_WARNING << "Closing an IPC connection: a message grew past " << limit << " bytes";
    throw TTransportException(TTransportException::CORRUPTED_DATA,
                              "message larger than " + std::to_string(limit) + " bytes");
  }
}

std::uint32_t MessageBoundedTransport::read_virt(std::uint8_t* buf, std::uint32_t len) {
  const std::uint32_t got = TBufferedTransport::read(buf, len);
  requireRoomFor(got);
  messageBytes_ += got;
  return got;
}

std::uint32_t MessageBoundedTransport::readAll_virt(std::uint8_t* buf, std::uint32_t len) {
  requireRoomFor(len);
  const auto have = static_cast<std::uint32_t>(rBound_ - rBase_);
  if (len > have && len - have >= rBufSize_) {
    // Copying a large field through the buffer would cost a copy and a system call per buffer-full.
    if (have > 0) {
      std::memcpy(buf, rBase_, have);
    }
    setReadBuffer(rBuf_.get(), 0);
    transport_->readAll(buf + have, len - have);
  } else {
    TBufferedTransport::readAll(buf, len);
  }
  messageBytes_ += len;
  return len;
}

void MessageBoundedTransport::consume_virt(std::uint32_t len) {
  requireRoomFor(len);
  TBufferedTransport::consume(len);
  messageBytes_ += len;
}

std::uint32_t MessageBoundedTransport::readEnd() {
  const auto bytes = static_cast<std::uint32_t>(messageBytes_);
  messageBytes_ = 0;
  resetConsumedMessageSize();
  return bytes;
}

MessageBoundedTransportFactory::MessageBoundedTransportFactory(std::uint32_t bufferBytes,
                                                               std::shared_ptr<TConfiguration> config)
    : bufferBytes_(bufferBytes), config_(std::move(config)) {}

std::shared_ptr<TTransport> MessageBoundedTransportFactory::getTransport(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<MessageBoundedTransport>(std::move(transport), bufferBytes_, config_);
}

}  // namespace kiv::ipc
