// The cloud stand-in with an engine or a menu-bar application of its own: it starts them once the
// stand-in listens and hands on the engine's exit status, or else the menu-bar application's.
#pragma once

#include "testing/syncpeer/cloudoptions.h"

namespace kiv::peers::cloud {

// Runs the stand-in in a child process and, once it listens, `options.engine` and `options.ui`
// (with -product-name) in others. Each of them watches the stand-in's process (getSyncPid,
// processId) and ends when it does; this process outlives all, so that it can reap them and hand
// on the engine's exit status, or the menu-bar application's without an engine: 1 when one cannot
// be started, and the stand-in's own when the stand-in ends before it listens. It tells of each
// process on standard output: {"event": "peer"|"engine"|"ui", "pid"}, and {"event":
// "engine-exit"|"ui-exit", "pid", "status"}: the menu-bar application's end at once, the engine's
// once everything has ended.
int superviseEngine(const CloudOptions& options);

}  // namespace kiv::peers::cloud
