#include "testing/thriftjson/inprocessserver.h"

#include <thrift/server/TThreadedServer.h>

#include <future>

#include "testing/thriftjson/peerserver.h"

namespace kiv::thriftjson {

InProcessServer::InProcessServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                                 const std::filesystem::path& socket) {
  // Refusals go to our log.
  server_ = makePeerServer(std::move(processor), createPeerServerSocket(socket.string(), nullptr), ready_);
  auto listening = ready_.get_future();
  thread_ = std::thread([this] {
    try {
      server_->serve();
    } catch (...) {
      try {
        ready_.set_exception(std::current_exception());
      } catch (const std::future_error&) {
        // It had listened; the test sees the failure in what the peer logs.
      }
    }
  });
  try {
    listening.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

InProcessServer::~InProcessServer() {
  server_->stop();
  thread_.join();
}

}  // namespace kiv::thriftjson
