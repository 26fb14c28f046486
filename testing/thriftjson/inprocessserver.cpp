#include "testing/thriftjson/inprocessserver.h"

#include <thrift/server/TThreadedServer.h>

#include <future>

#include "shared/IPC/ipctransport.h"

namespace kiv::thriftjson {

namespace {

class ReadySignal : public apache::thrift::server::TServerEventHandler {
 public:
  explicit ReadySignal(std::promise<void>& ready) : ready_(ready) {}
  void preServe() override { ready_.set_value(); }

 private:
  std::promise<void>& ready_;
};

}  // namespace

InProcessServer::InProcessServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                                 const std::filesystem::path& socket) {
  server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
      std::move(processor), kiv::ipc::createServerTransport(socket.string()),
      kiv::ipc::createTransportFactory(), kiv::ipc::createProtocolFactory());
  server_->setServerEventHandler(std::make_shared<ReadySignal>(ready_));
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
