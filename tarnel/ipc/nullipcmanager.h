// The stand-in for the sync application's channels in a standalone run: no sockets, and a client
// whose every call does nothing.
#pragma once

#include <memory>

#include "tarnel/ipc/ipcmanager.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class SyncToTarnelHandler;
class IpcSender;

// Every later call to the sync application reaches the generated no-op client, so no other part
// of the engine has to know the mode: calls return at once, numeric answers are 0.
class NullIpcManager : public IpcManager, private NonCopyable {
 public:
  NullIpcManager(IpcSender& sender, std::shared_ptr<SyncToTarnelHandler> receiver);

  void startSender(FileTreeManager& fileTreeManager, const FpeFleFactory& fleFactory) override;
  void startServer() override;
};

}  // namespace kiv
