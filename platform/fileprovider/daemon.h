// kivfpd's listening socket: owner-only, in a private folder, taken only when no other kivfpd of
// the user serves it; every accepted peer of our uid gets its own thread, up to a bound of requests
// at once past which new connections are closed unread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kiv::platform::fileprovider::daemon {

class Service;

// Why the daemon cannot serve; the text names the path and the reason.
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the socket (wire::socketPath()) and the user's state. Throws ServeError when another
  // kivfpd serves either, when the socket's folder is not a private folder of ours, or when
  // something that is not a stale socket of ours lies at the path (it is left as it is).
  void listen();

  // Serves until `stopFd` becomes readable, then removes the socket file and returns with the state
  // frozen (no further change can begin); the caller then ends the process. A request thread that
  // fails unexpectedly ends the process with a report and exit status 70.
  void serve(int stopFd);

  const std::filesystem::path& socketPath() const { return socketPath_; }
  // What serves the requests; there once listen() succeeded.
  Service& service() { return *service_; }

 private:
  void handle(int fd);

  std::filesystem::path socketPath_;
  int listenFd_ = -1;
  int socketLockFd_ = -1;
  int stateLockFd_ = -1;
  std::unique_ptr<Service> service_;
  std::atomic<int> running_{0};  // request threads
};

}  // namespace kiv::platform::fileprovider::daemon
