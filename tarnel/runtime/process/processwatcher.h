// Ends the engine when the main sync application's process exits.
#pragma once

#include "tarnel/runtime/process/processwatcherbase.h"

namespace kiv {

class ExitSignal;

// Fires the exit signal with "Engine Process Exit" when the process exits.
class ProcessWatcher : public ProcessWatcherBase {
 public:
  ProcessWatcher(int pid, ExitSignal& exitSignal);
  ~ProcessWatcher() override;
};

}  // namespace kiv
