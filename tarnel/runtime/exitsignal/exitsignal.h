// The engine's one process-wide request to shut down: fired once, by any thread, with a
// reason and optionally the error that ends the run.
#pragma once

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/signal.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/noncopyable.h"

namespace boost {
template <typename R>
class promise;
}  // namespace boost

namespace kiv {

// Handle of one exit-signal callback. Copies share the connection; destroying a copy
// disconnects nothing.
class ExitSignalConnection {
 public:
  explicit ExitSignalConnection(const std::shared_ptr<boost::signals2::connection>& connection);

  // The slot is not called by a later firing. A slot that another thread is already running
  // is not waited for.
  void disconnect();
  bool connected() const;

 private:
  std::shared_ptr<boost::signals2::connection> connection_;
};

// Disconnects its callback when it goes out of scope.
class ScopedExitSignalConnection : private NonCopyable {
 public:
  explicit ScopedExitSignalConnection(ExitSignalConnection&& connection);
  ~ScopedExitSignalConnection();

 private:
  ExitSignalConnection connection_;
};

// Every callback runs exactly once: at the firing, on the firing thread and in connection
// order, or inside connect() when the signal has already fired. The signal's own mutex is
// never held while callbacks run, so a callback may query, connect or fire again. Whoever
// fires must not hold a mutex that a connected callback takes.
class ExitSignal {
 public:
  using Slot = boost::signals2::slot<void(), boost::function<void()>>;

  ExitSignal();
  ~ExitSignal();
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  ExitSignalConnection connect(const Slot& slot);

  // The first firing fulfils the promise; a promise that is already satisfied is left alone.
  ExitSignalConnection connect(const std::shared_ptr<boost::promise<void>>& promise);

  // At the firing the slot runs with `mutex` locked (when not null), so a waiter may connect
  // while it holds the mutex of its condition variable and cannot miss the wake-up. When the
  // signal has already fired, the slot runs here, on the calling thread, without locking the
  // mutex, and the returned connection is already disconnected. Made for std::mutex,
  // boost::mutex, their wrappers Mutex and BoostMutex, and the engine-wide CheckableMutex.
  template <typename Mutex>
  ExitSignalConnection connect(const Slot& slot, Mutex* mutex);

  // Fires once; later calls only log. Only the first firing's error is kept.
  void operator()(const std::string& reason, const boost::optional<boost::exception_ptr>& error);

  bool isExitTriggered() const;

  // Rethrows the error carried by the first firing, if any.
  void throwExceptionIfSet() const;

 private:
  boost::signals2::signal<void()> signal_;
  mutable Mutex mutex_;
  bool triggered_ KIV_GUARDED_BY(mutex_) = false;  // never goes back to false
  boost::optional<boost::exception_ptr> error_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
