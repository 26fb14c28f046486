// The engine's worker-thread type, and what a worker does when it stops or when its work
// fails.
#pragma once

#include <boost/thread/scoped_thread.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <string>

namespace kiv {

class ExitSignal;

// Interrupted and joined when destroyed. Owners hold it through a std::shared_ptr so that an
// ExitSignalThreadInterrupter can refer to it weakly.
using ScopedThread = boost::scoped_thread<boost::interrupt_and_join_if_joinable, boost::thread>;

// Requests interruption of `thread` and joins it, if it is joinable. With
// `disableInterruption` the caller's own interruption is switched off for the join;
// otherwise the join is an interruption point of the caller. Must not run on `thread` itself.
void interruptAndJoin(const std::shared_ptr<ScopedThread>& thread, bool disableInterruption);

// For the catch block of a worker's body when an unexpected exception ends its work before
// the exit signal has fired: writes the report line to standard error, then fires the exit
// signal carrying the exception, so that the entry rethrows it on the main thread and ends
// the engine with a non-zero status.
void endEngineForThreadFailure(ExitSignal& exitSignal, const std::string& threadName) noexcept;

}  // namespace kiv
