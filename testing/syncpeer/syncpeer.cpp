#include "testing/syncpeer/syncpeer.h"

#include <unistd.h>

#include "TarnelToSync.h"
#include "sync_constants.h"
#include "tarnel_constants.h"

namespace kiv::peers {

namespace {

// Answers every two-way call with defaults, except the one the engine relies on.
class SyncPeerHandler : public kiv::TarnelToSyncNull {
 public:
  // The engine watches this process and ends when it does.
  int32_t getSyncPid() override { return static_cast<int32_t>(::getpid()); }
};

}  // namespace

thriftjson::PeerSpec syncPeerSpec() {
  using thriftjson::SocketFolder;
  return {
      "kiv-syncpeer",
      "Stands in for the main sync application: serves TarnelToSync and calls SyncToTarnel,\n"
      "through sockets in the home folder. With a local folder as the cloud: kiv-syncpeer cloud --help.",
      {{"TarnelToSync", SocketFolder::Home, g_sync_constants.TarnelToSyncPipeName,
        [] { return std::make_shared<kiv::TarnelToSyncProcessor>(std::make_shared<SyncPeerHandler>()); }}},
      {{"SyncToTarnel", SocketFolder::Home, g_tarnel_constants.SyncToTarnelPipeName}}};
}

}  // namespace kiv::peers
