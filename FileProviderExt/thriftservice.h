// The base of the extension's two Thrift servers: one server on a socket of the group
// container, started and stopped synchronously, run on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shared/IPC/serverthread.h"
#include "shared/threads/mutex.h"

namespace apache::thrift {
class TProcessor;
}

namespace kiv::extension {

// Every connection is served by the one processor given, with our trusted socket, bounded
// transport and limited protocol: the socket file is 0600, peers of another uid are refused, and
// a socket a live server still listens on is left to it (the start then fails).
class ThriftService {
 public:
  // Listens on IpcUtils::getPipePath(pipeName, domainDisplayName, true); nullptr when the server
  // did not start (no container, the path in use or not a socket of ours, or a path that cannot be
  // a socket address), with the reason logged. Blocks until the server thread has tried.
  static std::shared_ptr<ThriftService> start(const std::string& pipeName,
                                              const std::string& domainDisplayName,
                                              std::shared_ptr<apache::thrift::TProcessor> processor);
  // Stops the server, ends its connections and waits for the server thread. Safe to call more
  // than once and from several threads: the first call does the work, the others return at
  // once. Must not be called from a request of this service.
  void stop();
  // Stops the service when that was not done.
  ~ThriftService();
  ThriftService(const ThriftService&) = delete;
  ThriftService& operator=(const ThriftService&) = delete;

  const std::string& pipeName() const { return pipeName_; }

 private:
  ThriftService(std::string pipeName, std::string domainDisplayName,
                std::shared_ptr<apache::thrift::TProcessor> processor);
  bool startServer();

  const std::string pipeName_;
  const std::string domainDisplayName_;
  const std::shared_ptr<apache::thrift::TProcessor> processor_;
  std::unique_ptr<ipc::ServerThread> server_;  // serving once start() has returned it
  Mutex stopLock_;
  bool stopping_ KIV_GUARDED_BY(stopLock_) = false;
};

}  // namespace kiv::extension
