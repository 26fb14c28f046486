/*
 * Hands one shared no-op client to both the sender and the receiver in the constructor, which
 * leaves the two start methods with nothing to run.
 */
#include "tarnel/ipc/nullipcmanager.h"

#include "TarnelToSync.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/ports/ipcsender.h"

namespace kiv {

NullIpcManager::NullIpcManager(IpcSender& sender, std::shared_ptr<SyncToTarnelHandler> receiver) {
  std::shared_ptr<TarnelToSyncIf> client = std::make_shared<TarnelToSyncNull>();
  sender.addSyncClient(client);
  receiver->addSyncClient(client);
}

void NullIpcManager::startSender(FileTreeManager&, const FpeFleFactory&) {}

void NullIpcManager::startServer() {}

}  // namespace kiv
