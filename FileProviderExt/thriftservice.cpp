/*
 * Runs a threaded Thrift server on a socket whose path is derived from the pipe name and the
 * domain's display name. The static start builds the object and hands it out only when the server
 * came up. Stopping goes through a flag under a lock, and the destructor takes the same way, so an
 * explicit stop followed by destruction ends the server once.
 */
#include "FileProviderExt/thriftservice.h"

#include <exception>
#include <utility>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerTransport.h>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcutils.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/protocolkeeper.h"
#include "shared/IPC/serverthread.h"

namespace kiv::extension {

std::shared_ptr<ThriftService> ThriftService::start(const std::string& pipeName,
                                                    const std::string& domainDisplayName,
                                                    std::shared_ptr<apache::thrift::TProcessor> processor) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<ThriftService> service(
      new ThriftService(pipeName, domainDisplayName, std::move(processor)));
  if (!service->startServer()) {
    // Dropping the service runs its destructor; stop then finds no server and returns early.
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

bool ThriftService::startServer() {
  KIVFP_LOG_INFO << "Starting server";
  const auto path = IpcUtils::getPipePath(pipeName_, domainDisplayName_, true);
  if (!path) {
    KIVFP_LOG_ERROR << "Failed to get pipe path";
    return false;
  }
  // A throw from any of the set-up steps becomes a logged false, so the caller of start sees
  // nullptr instead of an exception.
  try {
    // A thread for each connection: its peers get a few, and a refusal goes to our log.
    auto socket = ipc::createServerTransport(path->string(), ipc::kMaxPeerConnections,
                                             [](const std::string& reason) { KIVFP_LOG_WARNING << reason; });
    auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor_, socket, ipc::createTransportFactory(), ipc::createProtocolFactory());
    // Its peers connect once and again after a restart; the newest few connections are plenty.
    server->setServerEventHandler(std::make_shared<ipc::ProtocolKeeper>(8));
    // Listening, before the service counts as started, replaces a stale socket of ours and
    // reports a path in use.
    server_ = std::make_unique<ipc::ServerThread>(
        server, pipeName_ + "Thread", [](const std::exception_ptr& error) {
          KIVFP_LOG_ERROR << "Server stopped: " << ipc::ServerThread::describe(error);
        });
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to create server. " << path->string() << ": " << e.what();
    return false;
  }
  KIVFP_LOG_INFO << "Server thread running";
  return true;
}

void ThriftService::stop() {
  KIVFP_LOG_INFO << "Stop";
  {
    // The lock covers the flag alone and is released before the server is stopped, so a second
    // caller returns at once instead of waiting for the first.
    MutexLock lock(stopLock_);
    if (stopping_) {
      KIVFP_LOG_INFO << "Already shutting down, ignoring";
      return;
    }
    stopping_ = true;
  }
  // Null when startServer failed before the assignment.
  if (!server_) {
    return;
  }
  KIVFP_LOG_INFO << "Stopping server";
  server_->stop();
  KIVFP_LOG_INFO << "Server thread finished";
}

}  // namespace kiv::extension
