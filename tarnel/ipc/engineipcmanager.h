// The engine's channel pair with the main sync application: serves SyncToTarnel through the
// receiver and hands the TarnelToSync client to the sender and the receiver.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tarnel/ipc/ipcmanager.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class SyncToTarnelHandler;
class ExitSignal;
class IpcSender;
class ThriftIpcManager;

// The sockets are "." + product name + "_SyncToTarnel" (served) and "_TarnelToSync" (called) in
// the user's home folder. The order of use: construct (the server socket listens and the client is
// handed out, not connected), startServer(), startSender(); destruction takes the client back
// from the sender (waiting for its call in flight), stops the server, closes the client and joins
// the server thread. `sender`, `exitSignal` and `engineMutex` must outlive
// the manager.
class EngineIpcManager : public IpcManager, private NonCopyable {
 public:
  // Throws when the server socket cannot be set up (see ThriftIpcManager).
  EngineIpcManager(IpcSender& sender, std::shared_ptr<SyncToTarnelHandler> receiver,
                   const std::string& productName, ExitSignal& exitSignal, CheckableMutex& engineMutex);
  ~EngineIpcManager() override;

  // home folder / ("." + productName + "_" + pipeName). Throws std::invalid_argument for a name
  // that would place the socket elsewhere (empty, or holding '/' or NUL), std::length_error when
  // the path does not fit a socket address.
  static std::string getFullPipeName(const std::string& productName, const std::string& pipeName);

  void startServer() override;
  // Throws the transport's exception when nobody listens at the client path (one attempt,
  // 3,000 ms); nothing is sent then. Reads the tree under the engine mutex and sends without it.
  void startSender(FileTreeManager& fileTreeManager, const FpeFleFactory& fleFactory) override;
  // Connects the client.
  virtual void startThriftSender();

 private:
  IpcSender& sender_;
  CheckableMutex& engineMutex_;
  std::unique_ptr<ThriftIpcManager> thriftIpcManager_;
};

}  // namespace kiv
