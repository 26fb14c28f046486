#include "tarnel/runtime/exitsignal/exitsignal.h"

#include <atomic>
#include <boost/thread/future.hpp>
#include <boost/thread/mutex.hpp>

#include "shared/logging/log.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

ExitSignalConnection::ExitSignalConnection(const std::shared_ptr<boost::signals2::connection>& connection)
    : connection_(connection) {}

void ExitSignalConnection::disconnect() {
  if (connection_) {
    connection_->disconnect();
  }
}

bool ExitSignalConnection::connected() const {
  return connection_ && connection_->connected();
}

ScopedExitSignalConnection::ScopedExitSignalConnection(ExitSignalConnection&& connection)
    : connection_(std::move(connection)) {}

ScopedExitSignalConnection::~ScopedExitSignalConnection() {
  connection_.disconnect();
}

ExitSignal::ExitSignal() = default;
ExitSignal::~ExitSignal() = default;

void ExitSignal::operator()(const std::string& reason, const boost::optional<boost::exception_ptr>& error) {
  {
    MutexLock lock(mutex_);
    if (triggered_) {
      KIV_LOG_INFO << "Exit signal already triggered, doing nothing for reason: " << reason;
      return;
    }
    triggered_ = true;
    error_ = error;
    KIV_LOG_INFO << "Exit signal triggered for reason: " << reason;
  }
  signal_();
}

bool ExitSignal::isExitTriggered() const {
  MutexLock lock(mutex_);
  return triggered_;
}

void ExitSignal::throwExceptionIfSet() const {
  MutexLock lock(mutex_);
  if (error_) {
    boost::exception_ptr error = *error_;
    lock.unlock();
    boost::rethrow_exception(error);
  }
}

ExitSignalConnection ExitSignal::connect(const Slot& slot) {
  return connect(slot, static_cast<std::mutex*>(nullptr));
}

ExitSignalConnection ExitSignal::connect(const std::shared_ptr<boost::promise<void>>& promise) {
  return connect([promise] {
    try {
      promise->set_value();
    } catch (const boost::promise_already_satisfied&) {
    }
  });
}

template <typename Mutex>
ExitSignalConnection ExitSignal::connect(const Slot& slot, Mutex* mutex) {
  // The firing thread and a connect() that finds the signal already fired may both reach a
  // slot that is still connected; this flag lets exactly one of them run it.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto wrapper = [slot, mutex, claimed](const boost::signals2::connection& own) {
    own.disconnect();
    if (claimed->exchange(true)) {
      return;
    }
    std::unique_lock<Mutex> lock;
    if (mutex) {
      // The waiter's own mutex, which the analysis cannot name here.
      lock = std::unique_lock<Mutex>(*mutex);
    }
    // A throwing slot must not keep the later slots (other waiters' wake-ups) from running.
    try {
      slot();
    } catch (...) {
      KIV_LOG_ERROR << "Exit signal callback failed: " << currentExceptionDiagnosticInformation();
    }
  };
  // Objects that the caller's slot tracks keep disconnecting it when they expire.
  boost::signals2::signal<void()>::extended_slot_type extended(wrapper);
  extended.track(slot);
  auto connection = std::make_shared<boost::signals2::connection>(signal_.connect_extended(extended));
  if (isExitTriggered() && connection->connected()) {
    connection->disconnect();
    if (!claimed->exchange(true)) {
      slot();
    }
  }
  return ExitSignalConnection(connection);
}

template ExitSignalConnection ExitSignal::connect<std::mutex>(const Slot&, std::mutex*);
template ExitSignalConnection ExitSignal::connect<boost::mutex>(const Slot&, boost::mutex*);
template ExitSignalConnection ExitSignal::connect<Mutex>(const Slot&, Mutex*);
template ExitSignalConnection ExitSignal::connect<BoostMutex>(const Slot&, BoostMutex*);
template ExitSignalConnection ExitSignal::connect<CheckableMutex>(const Slot&, CheckableMutex*);

}  // namespace kiv
