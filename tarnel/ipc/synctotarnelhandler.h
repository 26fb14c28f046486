// What serves the main sync application's SyncToTarnel calls: the handlers of the service and the
// client for calls back to the sync application. The IPC managers and the receiver wrapper hold
// the engine's receiver through it; tests serve the calls with handlers of their own.
#pragma once

#include <memory>

#include "SyncToTarnel.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class TarnelToSyncIf;

// The handler interface is a virtual base, as in the generated no-op handler, so that a test
// handler may take the defaults of SyncToTarnelNull for calls it does not serve.
class SyncToTarnelHandler : public virtual SyncToTarnelIf, private NonCopyable {
 public:
  ~SyncToTarnelHandler() override = default;

  // Replaces the client for calls back to the sync application. The IPC manager sets it once,
  // during start-up, before any call is served.
  void addSyncClient(std::shared_ptr<TarnelToSyncIf> client) { syncClient_ = std::move(client); }

 protected:
  SyncToTarnelHandler() = default;

  std::shared_ptr<TarnelToSyncIf> syncClient_;
};

}  // namespace kiv
