#include "FileProviderExt/clientipc.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "FileProviderExt/ipcutils.h"
#include "platform/dispatch/queue.h"
#include "shared/IPC/ipclimits.h"

namespace kiv::extension {

ClientIPCCore::ClientIPCCore(std::string className, std::weak_ptr<ClientIPCDelegate> delegate,
                             const std::string& pipeName, const std::string& domainDisplayName,
                             bool addProductNameToPipeName, ClientFactory factory)
    : className_(std::move(className)), factory_(std::move(factory)), delegate_(std::move(delegate)) {
  KIVFP_LOG_INFO << "Initializing FPE IPC client " << className_;
  MutexLock lock(threadLock_);
  thread_ = std::thread([this, pipeName, domainDisplayName, addProductNameToPipeName] {
    ipcThread(pipeName, domainDisplayName, addProductNameToPipeName);
  });
  threadAvailable_ = true;
  threadStarted_.wait();
  if (!client_) {
    threadShutdown_.wait();
    thread_.join();
    threadAvailable_ = false;
  }
}

ClientIPCCore::~ClientIPCCore() {
  shutdown();
  MutexLock lock(threadLock_);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ClientIPCCore::ipcThread(const std::string& pipeName, const std::string& domainDisplayName,
                              bool addProductNameToPipeName) {
  ::pthread_setname_np(::pthread_self(), (className_ + "Thread").substr(0, 15).c_str());
  KIVFP_LOG_INFO << "IPC client thread for " << className_ << " starting";
  const bool ok = createClient(pipeName, domainDisplayName, addProductNameToPipeName);
  if (ok) {
    runLoop_ = kp::dispatch::RunLoop::current();
    // Only an end or a failure: a reader would also wake for every reply, which the caller reads.
    streamSource_ = runLoop_->addHangUpWatch(channel_.socket->getSocketFD(), [this] { streamEvent(); });
  }
  initializedClientInternal_ = true;
  threadStarted_.signal();
  if (ok) {
    KIVFP_LOG_INFO << "IPC client thread for " << className_ << " running";
    kp::dispatch::RunLoop::current()->run();
  } else {
    KIVFP_LOG_ERROR << "Couldn't start IPC client " << className_ << "; thread will exit now";
  }
  threadShutdown_.signal();
  KIVFP_LOG_INFO << "IPC client thread for " << className_ << " exiting";
}

bool ClientIPCCore::createClient(const std::string& pipeName, const std::string& domainDisplayName,
                                 bool addProductNameToPipeName) {
  const auto path = IpcUtils::getPipePath(pipeName, domainDisplayName, addProductNameToPipeName);
  if (!path) {
    KIVFP_LOG_ERROR << "Cannot construct pipepath for the IPC client " << className_;
    return false;
  }
  KIVFP_LOG_INFO << "Connecting FPE IPC client to server at path " << path->string();
  std::error_code ec;
  if (!std::filesystem::is_socket(*path, ec)) {
    KIVFP_LOG_INFO << "Unable to connect IPC client to server.";
    return false;
  }
  try {
    channel_ = ipc::createClient(path->string(), ipc::kConnectTimeoutMs);
    channel_.transport->open();
  } catch (const apache::thrift::transport::TTransportException& e) {
    const std::string what = e.what();
    if (what.find("timed out") != std::string::npos || what.find("Timed out") != std::string::npos) {
      KIVFP_LOG_ERROR << "Timed out attempting to connect IPC client to server.";
    } else if (what.find("Connection refused") != std::string::npos ||
               what.find("No such file") != std::string::npos) {
      KIVFP_LOG_INFO << "Unable to connect IPC client to server.";
    } else {
      KIVFP_LOG_ERROR << "Socket error attempting to connect IPC client to server. Error: " << what;
    }
    channel_ = {};
    return false;
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Socket error attempting to connect IPC client to server. Error: " << e.what();
    channel_ = {};
    return false;
  }
  KIVFP_LOG_INFO << "Socket is ready";
  MutexLock call(callLock_);  // before the start is signalled: no call waits for it yet
  client_ = factory_(channel_.protocol);
  return true;
}

bool ClientIPCCore::synchronouslyPerformBlockOnIPCThread(const std::function<void(void* client)>& block) {
  MutexLock lock(threadLock_);
  if (!threadAvailable_) {
    KIVFP_LOG_INFO << "Thread no longer available";
    return false;
  }
  // The call needs nothing of the IPC thread but that it keep off the socket, so it runs here:
  // handing it over and waiting for it would cost two thread wake-ups per call.
  MutexLock call(callLock_);
  dropUnsolicitedBytes();
  block(client_.get());
  return true;
}

// Nothing is owed to us before a call: whatever the peer sent meanwhile would be taken for the
// reply.
void ClientIPCCore::dropUnsolicitedBytes() {
  if (!client_) {
    return;
  }
  char scratch[512];
  while (::recv(channel_.socket->getSocketFD(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

void ClientIPCCore::shutdown() {
  KIVFP_LOG_INFO << "Starting shutdown of IPC client for " << className_;
  MutexLock lock(threadLock_);
  if (shuttingDown_) {
    KIVFP_LOG_INFO << "Already shutting down, ignoring";
    return;
  }
  shuttingDown_ = true;
  if (!threadAvailable_) {
    KIVFP_LOG_INFO << "No run loop";
    initializedClientInternal_ = false;
    return;
  }
  KIVFP_LOG_INFO << "Performing shutdown block";
  runLoop_->perform([this] { stop(); });
  KIVFP_LOG_INFO << "Waiting for thread to finish";
  threadShutdown_.wait();
  thread_.join();
  threadAvailable_ = false;
}

bool ClientIPCCore::connected() {
  MutexLock lock(threadLock_);
  if (!threadAvailable_) {
    return false;
  }
  MutexLock call(callLock_);
  return client_ != nullptr;
}

bool ClientIPCCore::initializedClient() {
  MutexLock lock(threadLock_);
  return initializedClientInternal_;
}

void ClientIPCCore::stop() {
  KIVFP_LOG_INFO << "Stopping IPC client";
  if (!runLoop_ || !runLoop_->isCurrent()) {
    KIVFP_LOG_ERROR << "stop called on wrong thread!";
    return;
  }
  if (streamSource_ != 0) {
    runLoop_->removeSource(streamSource_);
    streamSource_ = 0;
  }
  {
    MutexLock call(callLock_);
    client_.reset();
    if (channel_.transport) {
      try {
        channel_.transport->close();
      } catch (const std::exception& e) {
        KIVFP_LOG_WARNING << "Closing the socket failed: " << e.what();
      }
    }
    channel_ = {};
  }
  runLoop_->stop();
  delegate_.reset();
  initializedClientInternal_ = false;
}

// The peer stopped sending or the socket failed: bytes sent before the end are dropped (nothing
// is owed to us between calls), then the end or the failure is told once. A call in progress
// ends first and reads its reply.
void ClientIPCCore::streamEvent() {
  char scratch[512];
  ssize_t n;
  int error = 0;
  {
    MutexLock call(callLock_);
    n = ::recv(channel_.socket->getSocketFD(), scratch, sizeof scratch, MSG_DONTWAIT);
    error = errno;
  }
  if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))) {
    return;
  }
  if (n == 0) {
    KIVFP_LOG_INFO << "Stream end encountered";
  } else {
    KIVFP_LOG_INFO << "Stream error occurred: " << std::strerror(error);
  }
  // The end stays readable: watching it further would report it again and again.
  runLoop_->removeSource(streamSource_);
  streamSource_ = 0;
  notifyDelegate();
}

void ClientIPCCore::notifyDelegate() {
  kp::dispatch::Queue::global().async([delegate = delegate_] {
    if (auto strong = delegate.lock()) {
      strong->streamEnded();
    }
  });
}

}  // namespace kiv::extension
