#include "shared/IPC/trustedsocket.h"

#include "platform/foundation/socket.h"
#include "shared/logging/log.h"

namespace kiv::ipc {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

const std::string& checkedPath(const std::string& path) {
  kp::checkSocketPath(path);
  return path;
}

}  // namespace

TrustedSocket::TrustedSocket(const std::string& path, std::shared_ptr<TConfiguration> config)
    : TSocket(checkedPath(path), std::move(config)), socketPath_(path) {}

void TrustedSocket::open() {
  if (isOpen()) {
    return;
  }
  try {
    TSocket::open();
  } catch (...) {
    // TSocket keeps the descriptor of a failed connect and would report itself open, and the next
    // open() would then return at once on a socket that never connected.
    TSocket::close();
    throw;
  }
  try {
    kp::requireSameUid(getSocketFD());
  } catch (const kp::PeerRefusedError& e) {
    TSocket::close();
    KIV_LOG_WARNING << "Refused the server at " << socketPath_ << ": " << e.what();
    throw TTransportException(TTransportException::NOT_OPEN,
                              "refused the server at " + socketPath_ + ": " + e.what());
  }
}

}  // namespace kiv::ipc
