// Where the engine's process-wide objects are made: the exit signal, the external volume's
// monitor, the File Provider domain, the run parameters and the application with what it is
// handed, built in a fixed order, run on the main thread and torn down in reverse.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <exception>
#include <gsl/gsl>
#include <memory>
#include <optional>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/process/processaggregatorimpl.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

// The domain's external volume did not mount within the domain's wait.
KIV_DECLARE_EXCEPTION(ExternalDriveNotMountedException, BaseException);
// The domain's state folder on the external volume could not be located.
KIV_DECLARE_EXCEPTION(FailedToGetStateStorePathForExternalDriveException, BaseException);
// The domain's state folder on the external volume is out of reach (old system, refused access).
KIV_DECLARE_EXCEPTION(CannotAccessStateStoreForExternalDriveException, BaseException);

// Stateless. Both runApp operations run on the main thread, block for the whole run and throw
// whatever ended it once everything they built is gone; the domain is disconnected on the way
// out unless its registration on an external volume failed.
class ApplicationRunner {
 public:
  static void runApp(const AppOptions& options);
  static void runApp(ExitSignal& exitSignal, const AppOptions& options, const AppParams& params);

  // Returns on Success; throws the external-volume exception of any other result.
  static void validateDomainRegistration(FpeDomainBase::Result result);

  // The two runs over other monitor, domain and application types (tests give their own). The
  // types take the constructor arguments of MountPointMonitor, FpeDomain and FpeApplication.
  template <typename Monitor, typename Domain, typename Application>
  static void runWith(const AppOptions& options);
  template <typename Application>
  static void runWith(ExitSignal& exitSignal, const AppOptions& options, const AppParams& params);
};

template <typename Monitor, typename Domain, typename Application>
void ApplicationRunner::runWith(const AppOptions& options) {
  ExitSignal exitSignal;
  const boost::optional<std::string> volumeUUID = options.getVolumeUUIDIfMountingOnExternalDrive();
  std::optional<std::shared_ptr<Monitor>> monitor;
  if (volumeUUID) {
    monitor = std::make_shared<Monitor>(*volumeUUID);
    // A listener that does not start leaves the volume unmounted, which registration reports.
    (*monitor)->startMonitoring();
  }
  const std::shared_ptr<Domain> domain =
      std::make_shared<Domain>(exitSignal, options.getProductName(), monitor ? *monitor : nullptr);
  if (volumeUUID) {
    validateDomainRegistration(domain->registerDomainAndAccessStateStore());
  }
  const auto disconnectGuard = gsl::finally([domain]() noexcept {
    try {
      domain->disconnect();
    } catch (...) {
      // The run's own outcome decides the exit status; a domain that will not let go does not.
      KIV_LOG_DEBUG << "Disconnecting the domain failed: " << currentExceptionDiagnosticInformation();
    }
  });
  const std::optional<boost::filesystem::path> stateStore = domain->getStateStore();
  const boost::filesystem::path cachePath =
      (stateStore ? *stateStore : options.getDefaultCacheDirParent()) / options.getCacheName();
  auto params = std::make_unique<AppParamsImpl>(std::shared_ptr<FpeDomainBase>(domain), cachePath);
  KIV_LOG_INFO << "Cache Path: " << params->getCachePath();
  runWith<Application>(exitSignal, options, *params);
}

template <typename Application>
void ApplicationRunner::runWith(ExitSignal& exitSignal, const AppOptions& options, const AppParams& params) {
  KIV_LOG_INFO << "App initializing, wiring up all components";
  CheckableMutex engineLock;
  DefaultSystemClock clock;
  IpcSenderImpl sender(exitSignal);
  ProcessAggregatorImpl aggregator(sender, engineLock, exitSignal);
  DefaultDiskUtils diskUtils;
  Application application(engineLock, options, params, exitSignal, clock, sender, aggregator, diskUtils);
  // Destroyed first: every worker thread has been asked to stop before its owner goes.
  const auto exitGuard = gsl::finally([&exitSignal]() noexcept {
    if (exitSignal.isExitTriggered()) {
      return;
    }
    try {
      exitSignal("App Exiting", boost::none);
    } catch (...) {
      // A callback failing on the way out must not end the process before its failure is mapped.
      KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
    }
  });
  if (application.prepare(nullptr, options.getStandalone())) {
    application.run();
  }
  exitSignal.throwExceptionIfSet();
}

}  // namespace kiv
