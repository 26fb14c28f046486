#include "tarnel/runtime/thread.h"

#include <boost/exception_ptr.hpp>
#include <exception>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

void interruptAndJoin(const std::shared_ptr<ScopedThread>& thread, bool disableInterruption) {
  if (!thread || !thread->joinable()) {
    return;
  }
  thread->interrupt();
  if (disableInterruption) {
    boost::this_thread::disable_interruption noInterruption;
    thread->join();
  } else {
    thread->join();
  }
}

namespace {

// boost::current_exception() keeps the exact type only of exceptions thrown with KIV_THROW;
// others it cuts down to a standard base or to unknown_exception, and the entry's table of
// exit statuses would no longer recognise them. Carrying std::current_exception() inside,
// which boost::rethrow_exception unwraps, keeps the exception as thrown.
boost::exception_ptr captureCurrentException() {
  try {
    throw boost::enable_current_exception(
        boost::exception_detail::std_exception_ptr_wrapper(std::current_exception()));
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace

void endEngineForThreadFailure(ExitSignal& exitSignal, const std::string& threadName) noexcept {
  printExceptionForEngineForThread(threadName);
  try {
    exitSignal("Unexpected error in " + threadName + " thread", captureCurrentException());
  } catch (...) {
    // Nothing can carry the failure to the entry any more; ending here still reports it.
    KIV_LOG_FATAL << "Cannot fire the exit signal after the failure of " << threadName
                  << " thread: " << currentExceptionDiagnosticInformation();
    std::terminate();
  }
}

}  // namespace kiv
