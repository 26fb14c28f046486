/*
 * Joins process watching to the exit signal: the callback handed to the base class logs the status
 * and fires the signal.
 */
#include "tarnel/runtime/process/processwatcher.h"

#include "shared/logging/log.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

namespace {

void processExited(ExitSignal& exitSignal, int pid, int status) {
  KIV_LOG_INFO << "Process with pid: " << pid << " died with exit code: " << status
               << ", triggering exit signal";
  exitSignal("Engine Process Exit", boost::none);
}

}  // namespace

// The callback keeps a reference to the signal, which must outlive the watcher.
ProcessWatcher::ProcessWatcher(int pid, ExitSignal& exitSignal)
    : ProcessWatcherBase(pid, [&exitSignal, pid](int status) { processExited(exitSignal, pid, status); }) {}

ProcessWatcher::~ProcessWatcher() = default;

}  // namespace kiv
