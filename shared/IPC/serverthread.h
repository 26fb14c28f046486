// A Thrift server of ours serving on a thread of its own.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace apache::thrift::server {
class TServer;
}

namespace kiv::ipc {

// Serves `server` on a thread named `name` (its first 15 characters) from construction until
// stop() or destruction. The constructor returns once the server listens, so that a peer may
// connect at once, and throws what listening threw (the path in use, say). Serving that ends
// otherwise than by stop() calls `ended` on the server's thread: with what serve() threw, or with
// nullptr when it returned (its socket stopped accepting). The server's own event handler, if it
// has one, still gets every event.
class ServerThread {
 public:
  using Ended = std::function<void(std::exception_ptr error)>;

  ServerThread(std::shared_ptr<apache::thrift::server::TServer> server, const std::string& name,
               Ended ended = {});
  // stop()
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Stops the server, which ends its connections, and joins its thread; later calls return at
  // once. Never from a request of this server.
  void stop();

  apache::thrift::server::TServer& server() const { return *server_; }

  // Why serving ended, for a log line: the error's text, or what a null error means.
  static std::string describe(const std::exception_ptr& error);

 private:
  const std::shared_ptr<apache::thrift::server::TServer> server_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;  // one stop() at a time joins
  std::thread thread_;
};

}  // namespace kiv::ipc
