/*
 * Sends JSON calls to a peer's socket and returns the decoded replies, logging both directions.
 * The connection is opened by the first call, reused by later ones and dropped after a failure, so
 * that the next call connects afresh. The mutex guards the channel and the interrupted flag but is
 * not held during an exchange, so calls must be made one at a time, while interrupt() may come
 * from another thread.
 */
#include "testing/thriftjson/peerclient.h"

#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <nlohmann/json.hpp>

#include "shared/IPC/ipctransport.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/peerlog.h"

namespace kiv::thriftjson {

using apache::thrift::transport::TTransportException;
using nlohmann::json;

struct PeerClient::Channel {
  kiv::ipc::ClientChannel ipc;
};

PeerClient::PeerClient(const Codec& codec, std::string service, std::filesystem::path socket, PeerLog& log,
                       std::chrono::milliseconds connectTimeout)
    : codec_(codec),
      service_(std::move(service)),
      socket_(std::move(socket)),
      log_(log),
      connectTimeout_(connectTimeout) {}

PeerClient::~PeerClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel_) {
    channel_->ipc.transport->close();
  }
}

// Returns the open channel or retries about every 50 ms until the deadline. The deadline is
// checked only after a failed try, so even a zero timeout makes one attempt when the socket
// exists.
std::shared_ptr<PeerClient::Channel> PeerClient::connect() {
  const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (interrupted_) {
      throw TTransportException(TTransportException::INTERRUPTED, "peer is stopping");
    }
    if (channel_) {
      return channel_;
    }
    std::error_code ignored;
    if (!std::filesystem::exists(socket_, ignored)) {
      // Not listening yet: wait quietly rather than have every try logged as a failure.
      if (std::chrono::steady_clock::now() >= deadline) {
        throw TTransportException(TTransportException::NOT_OPEN,
                                  "cannot connect to " + socket_.string() + ": no such socket");
      }
      interruptedCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return interrupted_; });
      continue;
    }
    auto channel = std::make_shared<Channel>();
    channel->ipc = kiv::ipc::createClient(socket_.string());
    std::string failure;
    // Released while opening so that interrupt() need not wait for a slow connect.
    lock.unlock();
    try {
      channel->ipc.transport->open();
    } catch (const TTransportException& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure.empty()) {
      // An interrupt during the open could not see this channel, which was not yet stored. It is
      // closed here, and the next turn of the loop throws.
      if (interrupted_) {
        channel->ipc.transport->close();
        continue;
      }
      channel_ = channel;
      return channel_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw TTransportException(TTransportException::NOT_OPEN,
                                "cannot connect to " + socket_.string() + ": " + failure);
    }
    // The other side may not be listening yet; it creates its socket when it is.
    interruptedCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return interrupted_; });
  }
}

void PeerClient::drop(const std::shared_ptr<Channel>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgets the channel only if it is still the current one. Closing under the lock keeps
  // interrupt() from shutting down a descriptor that is just being closed.
  if (channel_ == channel) {
    channel_.reset();
  }
  channel->ipc.transport->close();
}

json PeerClient::call(const std::string& method, const json& args) {
  const int32_t seqid = nextSeqid_;
  // Encoded before connecting, so that a call that does not fit fails without touching the
  // connection.
  const std::string request = codec_.encodeCall(service_, method, args, seqid);
  // Decoding the request again yields the log line and tells whether the schema makes the method
  // oneway.
  json sent = codec_.decode(request, service_);
  const bool oneway = sent["type"] == "oneway";
  if (!oneway) {
    // Advanced before connecting, so a call that fails later still uses up its number. Oneway
    // messages travel with id 0 and use none.
    ++nextSeqid_;
  }

  auto channel = connect();
  try {
    auto& transport = *channel->ipc.transport;
    transport.write(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    transport.writeEnd();
    transport.flush();
    sent["event"] = "out";
    sent["service"] = service_;
    log_.emit(sent);
    if (oneway) {
      return nullptr;
    }
    json reply = codec_.readMessage(*channel->ipc.protocol, service_);
    transport.readEnd();
    reply["event"] = "in";
    reply["service"] = service_;
    log_.emit(reply);
    // The reply is logged before this check, so a mismatched one can still be seen in the log. The
    // throw is caught below and drops the channel.
    if (reply["seqid"] != seqid || reply["method"] != method) {
      throw TTransportException(TTransportException::CORRUPTED_DATA,
                                "reply " + toLine(reply["method"]) + " with seqid " + toLine(reply["seqid"]) +
                                    " does not answer " + method + " with seqid " + std::to_string(seqid));
    }
    return reply;
  } catch (const std::exception&) {
    // After a failure in the middle of a message the stream is out of step.
    drop(channel);
    throw;
  }
}

void PeerClient::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing here clears the flag, so later calls fail in connect() as soon as no channel is left.
  interrupted_ = true;
  interruptedCv_.notify_all();
  if (channel_ && channel_->ipc.socket->isOpen()) {
    // Wakes a read blocked on the socket without closing the descriptor under it.
    ::shutdown(channel_->ipc.socket->getSocketFD(), SHUT_RDWR);
  }
}

}  // namespace kiv::thriftjson
