// Keeps the protocols of a threaded Thrift server's newest connections.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>

#include "shared/IPC/messageboundedtransport.h"

namespace kiv::ipc {

// The Thrift library, which is not built with the thread checker, drops its own references to a
// connection's protocols on the accepting thread and on the connection's thread; were one of those
// the last, the thread checker would see the objects freed without the ordering the library's
// reference count gives. So they are freed by our own reference only: once `connections` newer
// connections have come (the accepting thread has long moved on by then) and the library holds
// none of them any more (that connection has ended), or when the server is destroyed after its
// threads are joined. A connection that lasts is kept as long as it lasts.
class ProtocolKeeper : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ProtocolKeeper(std::size_t connections) : connections_(connections) {}

  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                      std::shared_ptr<apache::thrift::protocol::TProtocol> output) override {
    std::deque<Protocols> freed;  // after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    ++seen_;
    kept_.emplace_back(std::move(input), std::move(output));
    if (kept_.size() > connections_) {
      const std::size_t older = kept_.size() - connections_;
      std::deque<Protocols> kept;
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        Protocols& protocols = kept_[i];
        const long ours = protocols.first == protocols.second ? 2 : 1;
        const bool ended = protocols.first.use_count() == ours && protocols.second.use_count() == ours;
        if (i < older && ended) {
          afterLastClose(protocols);
          freed.push_back(std::move(protocols));
        } else {
          kept.push_back(std::move(protocols));
        }
      }
      kept_.swap(kept);
    }
    return nullptr;
  }

  // The connections whose protocols are kept now, and all the server has served so far.
  std::size_t keptConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }
  std::size_t seenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  using Protocols = std::pair<std::shared_ptr<apache::thrift::protocol::TProtocol>,
                              std::shared_ptr<apache::thrift::protocol::TProtocol>>;

  // The library's own reference counts say the connection has ended; what its thread did through
  // our transports is ordered before the freeing by their own count of closes.
  static void afterLastClose(const Protocols& protocols) {
    for (auto* protocol : {protocols.first.get(), protocols.second.get()}) {
      if (const auto* transport =
              dynamic_cast<const MessageBoundedTransport*>(protocol->getTransport().get())) {
        transport->afterLastClose();
      }
    }
  }

  const std::size_t connections_;
  mutable std::mutex mutex_;
  std::deque<Protocols> kept_;  // guarded by mutex_
  std::size_t seen_ = 0;        // guarded by mutex_
};

}  // namespace kiv::ipc
