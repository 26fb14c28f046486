// The extension's client end of one Thrift channel: one socket, one generated client and one
// thread with a run loop that watches the socket for its end. Calls run one at a time on their
// caller's thread, which owns the socket for the call's length: the watching thread keeps off it
// until the reply has been read, so a hand-over to that thread and back is not needed.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/semaphore.h"
#include "shared/IPC/ipctransport.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

// Told when the peer ends the connection or it fails between calls, on the global queue (never
// on the client's thread), so that it may shut the client down from there.
class ClientIPCDelegate {
 public:
  virtual ~ClientIPCDelegate() = default;
  virtual void streamEnded() = 0;
};

// The part of ClientIPC that does not depend on the generated client.
class ClientIPCCore {
 public:
  using ClientFactory =
      std::function<std::shared_ptr<void>(std::shared_ptr<apache::thrift::protocol::TProtocol>)>;

  // Connects before it returns (the connect waits at most 3 s): connected() tells the outcome.
  ClientIPCCore(std::string className, std::weak_ptr<ClientIPCDelegate> delegate, const std::string& pipeName,
                const std::string& domainDisplayName, bool addProductNameToPipeName, ClientFactory factory);
  // shutdown().
  ~ClientIPCCore();
  ClientIPCCore(const ClientIPCCore&) = delete;
  ClientIPCCore& operator=(const ClientIPCCore&) = delete;

  // Runs the block with the generated client (nullptr once the client is gone) while the IPC
  // thread keeps off the socket; false, without running it, when the thread is gone. Calls from
  // several threads run one after another; a block must not call into the same client again.
  bool synchronouslyPerformBlockOnIPCThread(const std::function<void(void* client)>& block);

  // Stops the link and waits for the IPC thread to end. Idempotent; never from the IPC thread.
  void shutdown();

  // Whether the connection attempt succeeded and the client is not stopped yet; waits for a call
  // in progress.
  bool connected();
  // True once the IPC thread has made its attempt, false again once it is stopped.
  bool initializedClient();

  const std::string& className() const { return className_; }

 private:
  void ipcThread(const std::string& pipeName, const std::string& domainDisplayName,
                 bool addProductNameToPipeName);
  bool createClient(const std::string& pipeName, const std::string& domainDisplayName,
                    bool addProductNameToPipeName);
  void stop();
  void streamEvent();
  void dropUnsolicitedBytes() KIV_REQUIRES(callLock_);
  void notifyDelegate();

  const std::string className_;
  const ClientFactory factory_;
  std::weak_ptr<ClientIPCDelegate> delegate_;
  // Held by every call throughout.
  Mutex threadLock_;
  std::thread thread_ KIV_GUARDED_BY(threadLock_);
  bool threadAvailable_ KIV_GUARDED_BY(threadLock_) = false;
  bool shuttingDown_ KIV_GUARDED_BY(threadLock_) = false;
  bool initializedClientInternal_ = false;  // also read under threadLock_
  kp::dispatch::Semaphore threadStarted_;
  kp::dispatch::Semaphore threadShutdown_;
  // Set by the IPC thread before it signals threadStarted_, so a shutdown() right after the
  // start ends the thread; the loop remembers a stop that comes before it runs.
  std::shared_ptr<kp::dispatch::RunLoop> runLoop_;
  ipc::ClientChannel channel_;
  kp::dispatch::RunLoop::SourceId streamSource_ = 0;
  // Held by a call throughout, by the IPC thread while it reads the socket's end and while it
  // drops the client: whoever holds it owns the socket and the client.
  Mutex callLock_;
  std::shared_ptr<void> client_
      KIV_GUARDED_BY(callLock_);  // the generated client; set before the start is signalled
};

// Client: a generated Thrift client constructible from one protocol.
template <class Client>
class ClientIPC {
 public:
  ClientIPC(std::string className, std::weak_ptr<ClientIPCDelegate> delegate, const std::string& pipeName,
            const std::string& domainDisplayName, bool addProductNameToPipeName)
      : core_(std::move(className), std::move(delegate), pipeName, domainDisplayName,
              addProductNameToPipeName,
              [](std::shared_ptr<apache::thrift::protocol::TProtocol> protocol) -> std::shared_ptr<void> {
                return std::make_shared<Client>(protocol);
              }) {}
  virtual ~ClientIPC() = default;

  // Runs block(client) on the IPC thread and returns its result or throws its exception. Throws
  // FpeError::serverUnreachable() when the client is shut down, never connected, or gone.
  template <class Block>
  auto performWithWrappedClient(Block&& block) -> std::invoke_result_t<Block, Client&> {
    using Result = std::invoke_result_t<Block, Client&>;
    constexpr bool kVoid = std::is_void_v<Result>;
    std::optional<std::conditional_t<kVoid, bool, Result>> result;
    std::exception_ptr error;
    core_.synchronouslyPerformBlockOnIPCThread([&](void* client) {
      if (!client) {
        KIVFP_LOG_WARNING << "Client unset due to shutdown while performing IPC";
        error = std::make_exception_ptr(FpeError::serverUnreachable());
        return;
      }
      try {
        if constexpr (kVoid) {
          block(*static_cast<Client*>(client));
          result.emplace(true);
        } else {
          result.emplace(block(*static_cast<Client*>(client)));
        }
      } catch (const std::exception& e) {
        KIVFP_LOG_ERROR << "Error calling IPC method: " << e.what();
        error = std::current_exception();
      }
    });
    if (error) {
      std::rethrow_exception(error);
    }
    if (!result) {
      KIVFP_LOG_WARNING << "Result unset";
      throw FpeError::serverUnreachable();
    }
    if constexpr (!kVoid) {
      return std::move(*result);
    }
  }

  void shutdown() { core_.shutdown(); }
  bool connected() { return core_.connected(); }
  bool initializedClient() { return core_.initializedClient(); }

 private:
  ClientIPCCore core_;
};

}  // namespace kiv::extension
