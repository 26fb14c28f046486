// Reports at a fixed interval whether the user has the engine's File Provider domain enabled in
// the system settings, as a metric for the main sync application.
#pragma once

#include <boost/chrono/duration.hpp>
#include <memory>

#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

// The check runs on its own periodic thread "Domain status checker", which stops with the exit
// signal or with the object. Sender, exit signal (and clock) must outlive the object.
class FpeDomainStatusChecker : private NonCopyable {
 public:
  // `domain` may be empty: the check then sends nothing.
  FpeDomainStatusChecker(IpcSender& sender, std::shared_ptr<FpeDomainBase> domain, ExitSignal& exitSignal);
  // As above, with the intervals measured on `clock`.
  FpeDomainStatusChecker(IpcSender& sender, std::shared_ptr<FpeDomainBase> domain, ExitSignal& exitSignal,
                         const SystemClock& clock);

  // Starts the periodic check, first one interval from now; a thread started before is stopped
  // first.
  void startFpeDomainStatusChecker(boost::chrono::hours interval);

  // One check: sends FPE_DOMAIN_IS_ENABLED with 1 or 0.
  void checkDomainStatus();

 private:
  IpcSender& sender_;
  const std::shared_ptr<FpeDomainBase> domain_;
  ExitSignal& exitSignal_;
  const SystemClock* clock_;  // null: the real clock
  // Declared last: stopped before the rest goes away.
  std::unique_ptr<PeriodicTaskThread> thread_;
};

}  // namespace kiv
