#include "FileProviderExt/thriftservice.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerTransport.h>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcutils.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/protocolkeeper.h"

namespace kiv::extension {

std::shared_ptr<ThriftService> ThriftService::start(const std::string& pipeName,
                                                    const std::string& domainDisplayName,
                                                    std::shared_ptr<apache::thrift::TProcessor> processor) {
  std::shared_ptr<ThriftService> service(
      new ThriftService(pipeName, domainDisplayName, std::move(processor)));
  service->thread_ = std::thread([service] { service->serverThread(); });
  service->serverStarted_.wait();
  if (!service->startedServer_) {
    service->thread_.join();
    return nullptr;
  }
  return service;
}

ThriftService::ThriftService(std::string pipeName, std::string domainDisplayName,
                             std::shared_ptr<apache::thrift::TProcessor> processor)
    : pipeName_(std::move(pipeName)),
      domainDisplayName_(std::move(domainDisplayName)),
      processor_(std::move(processor)) {
  KIVFP_LOG_INFO << "Initializing";
}

ThriftService::~ThriftService() {
  stop();
  KIVFP_LOG_INFO << "deinit";
}

void ThriftService::serverThread() {
  // Thread names hold 15 characters.
  ::pthread_setname_np(::pthread_self(), (pipeName_ + "Thread").substr(0, 15).c_str());
  KIVFP_LOG_INFO << "Thread starting";
  startedServer_ = startServer();
  serverStarted_.signal();
  if (startedServer_) {
    KIVFP_LOG_INFO << "Server thread running";
    try {
      server_->serve();
    } catch (const std::exception& e) {
      KIVFP_LOG_ERROR << "Server stopped: " << e.what();
    }
    threadShutdown_.signal();
  }
  KIVFP_LOG_INFO << "Thread exiting";
}

bool ThriftService::startServer() {
  KIVFP_LOG_INFO << "Starting server";
  const auto path = IpcUtils::getPipePath(pipeName_, domainDisplayName_, true);
  if (!path) {
    KIVFP_LOG_ERROR << "Failed to get pipe path";
    return false;
  }
  try {
    // Listening now replaces a stale socket of ours and reports a path in use before the
    // service counts as started.
    // A thread for each connection: its peers get a few, and a refusal goes to our log.
    auto socket = ipc::createServerTransport(path->string(), ipc::kMaxPeerConnections,
                                             [](const std::string& reason) { KIVFP_LOG_WARNING << reason; });
    socket->listen();
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor_, socket, ipc::createTransportFactory(), ipc::createProtocolFactory());
    // Its peers connect once and again after a restart; the newest few connections are plenty.
    server_->setServerEventHandler(std::make_shared<ipc::ProtocolKeeper>(8));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to create server. " << path->string() << ": " << e.what();
    return false;
  }
  return true;
}

void ThriftService::stop() {
  KIVFP_LOG_INFO << "Stop";
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    if (stopping_) {
      KIVFP_LOG_INFO << "Already shutting down, ignoring";
      return;
    }
    stopping_ = true;
  }
  if (!server_) {
    return;
  }
  KIVFP_LOG_INFO << "Stopping server";
  server_->stop();
  KIVFP_LOG_INFO << "Waiting for thread to finish";
  threadShutdown_.wait();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace kiv::extension
