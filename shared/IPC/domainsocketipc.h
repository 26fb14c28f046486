// One link with one peer over two Unix-domain sockets: a Thrift server of this side's service on
// one path, and a client of the peer's service on the other, connected on first use and watched
// for the end of its connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"

namespace apache::thrift {
class TProcessor;
}

namespace kiv::ipc {

// Codes of the errors of the "DomainSocketIPCError" domain.
enum class DomainSocketIPCError : int { timeout = 0, unableToConnect = 1 };

// How a connection failed or ended with an error.
struct IPCError {
  std::string domain;  // "DomainSocketIPCError", or "Socket" for the socket's own errors
  int code = 0;
  std::string description;
};

class DomainSocketIPCCore;

class DomainSocketIPCDelegate {
 public:
  virtual ~DomainSocketIPCDelegate() = default;
  // The client's connection could not be made or has ended: with no error when the peer ended the
  // stream in an orderly way.
  virtual void domainSocketIPC(DomainSocketIPCCore& ipc, const std::optional<IPCError>& error) = 0;
};

// The part that does not depend on the client's type.
// The server uses our trusted transport: the socket file is 0600, a socket file of ours that no
// server listens on any more is replaced (anything else at the path is left alone and the server
// is not made), peers of another uid are refused, messages are read within kPeerReadLimits. The
// client's channel checks that the server runs as our uid, connects within 3 s and reads replies
// within the same limits; the client type made over it keeps calls apart and bounds their wait.
// The end of the client's connection is seen by a thread of the transport that waits for the
// peer's hang-up without reading, so it never takes bytes of a reply.
class DomainSocketIPCCore {
 public:
  // A client made over an open channel, and whether it has given its connection up (a call that
  // broke the stream closes it): the end of such a connection is an error, not the peer's, unless
  // the call broke on the peer's own end of the stream.
  struct MadeClient {
    std::shared_ptr<void> client;
    std::function<bool()> gaveUp;
  };
  using ClientFactory = std::function<MadeClient(ClientChannel channel)>;

  // Starts the server at once. Throws std::runtime_error, after the log line, when it cannot. The
  // server's connections and the client read within `limits`; the server's connections share one
  // limit of element memory, and the client has its own.
  DomainSocketIPCCore(std::string clientPipePath, std::string serverPipePath,
                      std::shared_ptr<apache::thrift::TProcessor> serverProcessor, ClientFactory factory,
                      ReadLimits limits = kPeerReadLimits);
  // Stops the server and the watching thread, and closes the client's connection.
  virtual ~DomainSocketIPCCore();
  DomainSocketIPCCore(const DomainSocketIPCCore&) = delete;
  DomainSocketIPCCore& operator=(const DomainSocketIPCCore&) = delete;

  // Held weakly: the link that owns the transport is its delegate.
  void setDelegate(std::weak_ptr<DomainSocketIPCDelegate> delegate);
  const std::string& clientPipePath() const { return clientPipePath_; }
  const std::string& serverPipePath() const { return serverPipePath_; }

 protected:
  // The connected client, connecting on first use; nullptr when that fails (the delegate is told,
  // after the lock is released, on the caller's thread). Any thread; concurrent first callers
  // wait for one connection attempt and share its client.
  std::shared_ptr<void> clientObject();

 private:
  struct Connection;
  std::shared_ptr<Connection> connect(std::optional<IPCError>& error);
  void watch(std::shared_ptr<Connection> connection);
  void tellDelegate(const std::optional<IPCError>& error);

  const std::string clientPipePath_;
  const std::string serverPipePath_;
  const ClientFactory factory_;
  const ReadLimits limits_;
  std::unique_ptr<ServerThread> server_;

  std::mutex clientLock_;  // guards connection_ and the connection attempt
  std::shared_ptr<Connection> connection_;
  std::thread watcher_;  // joined by the destructor

  std::mutex delegateLock_;  // guards delegate_
  std::weak_ptr<DomainSocketIPCDelegate> delegate_;
};

// The transport over a client type made from an open ClientChannel. When the client has isOpen(),
// a connection that it closed itself ends with an error.
template <class Client>
class DomainSocketIPC : public DomainSocketIPCCore {
 public:
  DomainSocketIPC(std::string clientPipePath, std::string serverPipePath,
                  std::shared_ptr<apache::thrift::TProcessor> serverProcessor,
                  ReadLimits limits = kPeerReadLimits)
      : DomainSocketIPCCore(
            std::move(clientPipePath), std::move(serverPipePath), std::move(serverProcessor),
            [](ClientChannel channel) {
              auto client = std::make_shared<Client>(std::move(channel));
              MadeClient made{client, nullptr};
              if constexpr (requires { client->isOpen(); }) {
                std::weak_ptr<Client> weak = client;
                made.gaveUp = [weak] {
                  auto c = weak.lock();
                  if (!c) {
                    return true;
                  }
                  if constexpr (requires { c->closedByPeer(); }) {
                    return !c->isOpen() && !c->closedByPeer();
                  }
                  return !c->isOpen();
                };
              }
              return made;
            },
            limits) {}

  std::shared_ptr<Client> client() { return std::static_pointer_cast<Client>(clientObject()); }
};

}  // namespace kiv::ipc
