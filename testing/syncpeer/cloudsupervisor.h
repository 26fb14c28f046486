// The cloud stand-in with an engine of its own: it starts the engine once the stand-in listens
// and hands on the engine's exit status.
#pragma once

#include "testing/syncpeer/cloudoptions.h"

namespace kiv::peers::cloud {

// Runs the stand-in in a child process and, once it listens, `options.engine` in another. The
// engine watches the stand-in's process (getSyncPid) and ends when it does; this process
// outlives both, so that it can reap the engine and hand on its exit status: 1 when the engine
// cannot be started, and the stand-in's own when the stand-in ends before it listens.
int superviseEngine(const CloudOptions& options);

}  // namespace kiv::peers::cloud
