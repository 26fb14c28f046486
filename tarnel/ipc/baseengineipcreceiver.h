// The handler of the main sync application's SyncToTarnel calls, shared by the engine's
// platforms; the File Provider receiver derives from it. It holds the client for calls back to
// the sync application; the handlers of SyncToTarnelIf are its subclasses'.
#pragma once

#include <memory>

#include "SyncToTarnel.h"
#include "tarnel/util/noncopyable.h"

namespace kiv {

class TarnelToSyncIf;

// The handler interface is a virtual base, as in the generated no-op handler, so that a receiver
// may take the defaults of SyncToTarnelNull for calls it does not serve.
class BaseEngineIpcReceiver : public virtual SyncToTarnelIf, private NonCopyable {
 public:
  ~BaseEngineIpcReceiver() override = default;

  // Replaces the client for calls back to the sync application. The IPC manager sets it once,
  // during start-up, before any call is served.
  void addSyncClient(std::shared_ptr<TarnelToSyncIf> client) { syncClient_ = std::move(client); }

 protected:
  BaseEngineIpcReceiver() = default;

  std::shared_ptr<TarnelToSyncIf> syncClient_;
};

}  // namespace kiv
