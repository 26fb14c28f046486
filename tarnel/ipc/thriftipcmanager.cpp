#include "tarnel/ipc/thriftipcmanager.h"

#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "shared/IPC/ipctransport.h"
#include "shared/logging/log.h"
#include "tarnel/ipc/simplelisteningserver.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

// The server socket failed: the channel is no longer served.
KIV_DECLARE_EXCEPTION(IpcServerStoppedException, BaseException);

namespace {

const char kServerThreadName[] = "IPC server";

// Thrift's own messages (a dropped connection's reason among them) belong in the engine log.
void thriftLog(const char* message) {
  kiv::logging::write(kiv::logging::Level::info, __FILE__, __LINE__, "thriftLog", message ? message : "");
}

}  // namespace

ThriftIpcManager::ThriftIpcManager(const std::string& serverPipe, const std::string& clientPipe,
                                   const std::shared_ptr<apache::thrift::TProcessor>& processor,
                                   ExitSignal& exitSignal)
    : exitSignal_(exitSignal) {
  apache::thrift::GlobalOutput.setOutputFunction(&thriftLog);

  KIV_LOG_INFO << "IPC server pipe: " << serverPipe;
  // The transport replaces a socket that an earlier run of ours left behind and refuses
  // anything else at the path; the server listens in its constructor.
  server_ =
      std::make_shared<SimpleListeningServer>(processor, ipc::createServerTransport(serverPipe),
                                              ipc::createTransportFactory(), ipc::createProtocolFactory());

  KIV_LOG_INFO << "IPC client pipe: " << clientPipe;
  ipc::ClientChannel client = ipc::createClient(clientPipe, ipc::kConnectTimeoutMs);
  clientTransport_ = client.transport;
  clientProtocol_ = client.protocol;
}

ThriftIpcManager::~ThriftIpcManager() {
  stopping_ = true;
  server_->stop();
  // The owner has taken the client back from its senders. A handler on the server thread may
  // still use it: it is woken (its call fails at once), and the client closes only after the
  // join, so that no close overlaps a call.
  KIV_LOG_INFO << "Stopping IPC sender";
  ipc::interruptConnection(*clientTransport_);
  KIV_LOG_INFO << "Waiting for IPC server thread to exit";
  if (serverThread_.joinable()) {
    boost::this_thread::disable_interruption noInterruption;
    serverThread_.join();
  }
  KIV_LOG_INFO << "IPC server thread exited";
  try {
    clientTransport_->close();
  } catch (...) {
    KIV_LOG_WARNING << "Closing the IPC sender failed: " << currentExceptionDiagnosticInformation();
  }
}

void ThriftIpcManager::startServer() {
  if (serverThread_.joinable()) {
    serverThread_.join();
  }
  serverThread_ = boost::thread([this] { runServer(); });
}

void ThriftIpcManager::runServer() {
  try {
    KIV_LOG_INFO << "IPC server starting";
    server_->serve();
    if (!stopping_ && !exitSignal_.isExitTriggered()) {
      KIV_THROW(IpcServerStoppedException()
                << exceptionExceptionMessage("the server socket failed and the channel is no longer served"));
    }
  } catch (...) {
    KIV_LOG_ERROR << "IPC server error: " << currentExceptionDiagnosticInformation();
    if (!stopping_ && !exitSignal_.isExitTriggered()) {
      // Nothing restarts the server: without it the peer cannot reach the engine any more.
      endEngineForThreadFailure(exitSignal_, kServerThreadName);
    }
  }
}

void ThriftIpcManager::startSender() {
  clientTransport_->open();
}

void ThriftIpcManager::stopSender() {
  KIV_LOG_INFO << "Stopping IPC sender";
  clientTransport_->close();
}

std::shared_ptr<apache::thrift::transport::TTransport> ThriftIpcManager::getSender() const {
  return clientTransport_;
}

std::shared_ptr<apache::thrift::protocol::TProtocol> ThriftIpcManager::getSenderProtocol() const {
  return clientProtocol_;
}

}  // namespace kiv
