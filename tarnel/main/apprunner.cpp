/*
 * Binds the run templates of the header to the real monitor, domain and application types, and
 * turns a failed domain registration into an exception.
 */
#include "tarnel/main/apprunner.h"

#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/main/fpeapp.h"
#include "tarnel/runtime/process/mountpointmonitor.h"

namespace kiv {

void ApplicationRunner::runApp(const AppOptions& options) {
  runWith<MountPointMonitor, FpeDomain, FpeApplication>(options);
}

// The exit signal, options and parameters stay the caller's and must outlive the run; no domain is
// registered or disconnected here.
void ApplicationRunner::runApp(ExitSignal& exitSignal, const AppOptions& options, const AppParams& params) {
  runWith<FpeApplication>(exitSignal, options, params);
}

void ApplicationRunner::validateDomainRegistration(FpeDomainBase::Result result) {
  switch (result) {
    case FpeDomainBase::Result::Success:
      return;
    case FpeDomainBase::Result::ExternalDriveNotMounted:
      KIV_THROW(ExternalDriveNotMountedException());
    case FpeDomainBase::Result::FailedToGetStateStorePath:
      KIV_THROW(FailedToGetStateStorePathForExternalDriveException());
    case FpeDomainBase::Result::FailedToRegister:
      KIV_THROW(FailedToRegisterFpeForExternalDriveException());
    // Catches every result without a case of its own, so a newly added one is reported as an
    // unreachable state store until it gets its own case.
    default:
      KIV_THROW(CannotAccessStateStoreForExternalDriveException());
  }
}

}  // namespace kiv
