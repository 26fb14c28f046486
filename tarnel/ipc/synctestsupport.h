// Helpers of the sync-application IPC tests: clients of the engine's socket that fail a test
// instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::test {

inline constexpr int kTestRecvTimeoutMs = 20000;

// A connected SyncToTarnel client whose reads fail after kTestRecvTimeoutMs.
struct SyncToTarnelTestClient {
  explicit SyncToTarnelTestClient(const std::string& path) : channel(ipc::createClient(path)) {
    channel.socket->setRecvTimeout(kTestRecvTimeoutMs);
    channel.transport->open();
    client = std::make_unique<SyncToTarnelClient>(channel.protocol);
  }
  void close() { channel.transport->close(); }

  ipc::ClientChannel channel;
  std::unique_ptr<SyncToTarnelClient> client;
};

// A plain socket connected to `path`, or -1.
inline int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kiv::test
