// Keeps the protocols of a threaded Thrift server's newest connections.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>

namespace kiv::ipc {

// The Thrift library, which is not built with the thread checker, drops its own references to a
// connection's protocols on the accepting thread and on the connection's thread; were one of those
// the last, the thread checker would see the objects freed without the ordering the library's
// reference count gives. Kept here until `connections` newer ones have come (the accepting thread
// has long moved on by then), or until the server is destroyed after its threads are joined, they
// are freed by our own reference.
class ProtocolKeeper : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ProtocolKeeper(std::size_t connections) : connections_(connections) {}

  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                      std::shared_ptr<apache::thrift::protocol::TProtocol> output) override {
    std::pair<std::shared_ptr<apache::thrift::protocol::TProtocol>,
              std::shared_ptr<apache::thrift::protocol::TProtocol>>
        oldest;
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.emplace_back(std::move(input), std::move(output));
    if (kept_.size() > connections_) {
      oldest = std::move(kept_.front());
      kept_.pop_front();
    }
    return nullptr;
  }

 private:
  const std::size_t connections_;
  std::mutex mutex_;
  std::deque<std::pair<std::shared_ptr<apache::thrift::protocol::TProtocol>,
                       std::shared_ptr<apache::thrift::protocol::TProtocol>>>
      kept_;
};

}  // namespace kiv::ipc
