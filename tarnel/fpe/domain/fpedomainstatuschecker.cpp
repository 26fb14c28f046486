/*
 * Runs the domain check on a periodic thread and sends each answer as a metric. Starting the
 * checker replaces the running thread, and the task calls checkDomainStatus through the object
 * itself, so the thread must end before the object does.
 */
#include "tarnel/fpe/domain/fpedomainstatuschecker.h"

#include <utility>

#include "shared/logging/log.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace {
constexpr char kThreadName[] = "Domain status checker";
}

FpeDomainStatusChecker::FpeDomainStatusChecker(IpcSender& sender, std::shared_ptr<FpeDomainBase> domain,
                                               ExitSignal& exitSignal)
    : sender_(sender), domain_(std::move(domain)), exitSignal_(exitSignal), clock_(nullptr) {}

FpeDomainStatusChecker::FpeDomainStatusChecker(IpcSender& sender, std::shared_ptr<FpeDomainBase> domain,
                                               ExitSignal& exitSignal, const SystemClock& clock)
    : sender_(sender), domain_(std::move(domain)), exitSignal_(exitSignal), clock_(&clock) {}

void FpeDomainStatusChecker::startFpeDomainStatusChecker(boost::chrono::hours interval) {
  // Without this the assignment below would build the new thread before ending the old one, and
  // the two could overlap.
  thread_.reset();
  auto task = [this] { checkDomainStatus(); };
  if (clock_) {
    thread_ = std::make_unique<PeriodicTaskThread>(task, interval, kThreadName, exitSignal_, *clock_);
  } else {
    thread_ = std::make_unique<PeriodicTaskThread>(task, interval, kThreadName, exitSignal_);
  }
}

void FpeDomainStatusChecker::checkDomainStatus() {
  KIV_LOG_DEBUG << "Running FpeDomainStatusChecker: checkDomainStatus";
  // An empty domain ends the run here, before any metric is sent.
  if (!domain_) {
    return;
  }
  metrics::sendFpeDomainStatusMetrics(domain_->isKivFpeDomainEnabled(), sender_);
}

}  // namespace kiv
