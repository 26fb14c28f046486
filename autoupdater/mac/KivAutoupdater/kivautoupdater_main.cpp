// Kiv_Autoupdater: the root daemon that keeps the installation current. No options; its settings
// are its defaults. Ends through SIGTERM (or a restart it asks for) with status 0.
#include <pthread.h>

#include <csignal>
#include <exception>
#include <memory>

#include "autoupdater/mac/KivAutoupdater/aumetrics.h"
#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"
#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "autoupdater/mac/KivAutoupdater/auxpclistener.h"
#include "autoupdater/mac/KivAutoupdater/kivsyncuninstaller.h"
#include "autoupdater/mac/KivAutoupdater/kivupgrademanager.h"
#include "platform/defaults/userdefaults.h"
#include "platform/dispatch/runloop.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"
#include "shared/logging/lumlogging.h"
#include "shared/logging/lumshims.h"
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

int main() {
  // SIGTERM is read on the main run loop: blocked here, before any thread starts, so that every
  // thread inherits the block and none is ended by it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    kiv::logging::LUMLogging::setupLoggingInDefaultDirectory("Kiv", kiv::logging::SearchPathDomain::local);
  } catch (const std::exception&) {
    // The daemon runs on without its log file.
  }
  LUM_LOG_INFO << "Kiv Autoupdater starting up";

  static kiv::logging::LUMDeviceIdLogger deviceIdLogger;
  static kiv::deviceid::DeviceIdManager deviceIdManager(deviceIdLogger, true);
  deviceIdManager.checkDevice();

  const auto mainLoop = kiv::platform::dispatch::RunLoop::current();
  auto defaults = kiv::platform::UserDefaults::rootSuite(kiv::au::kAutoupdaterBundleId);
  static kiv::au::KIVUpgradeManager upgradeManager(defaults, std::make_shared<kiv::au::KQStandardBundle>(),
                                                   mainLoop);
  upgradeManager.promptManager().setTiming(kiv::au::AUPromptTiming::fromEnvironment());
  upgradeManager.installSigTermHandler();
  static const kiv::au::KivSyncUninstaller kivSyncUninstaller;

  kiv::au::AUDeviceIdMetrics deviceIdMetrics(upgradeManager);
  deviceIdManager.recordDelayedMetrics(deviceIdMetrics);

  static kiv::au::AUXPCListener xpcListener(upgradeManager.promptManager(), kivSyncUninstaller, mainLoop);
  try {
    xpcListener.start();
  } catch (const std::exception& e) {
    // The updates go on; only the user programs' requests go unheard.
    LUM_LOG_ERROR << "AUXPCListener - cannot listen: " << e.what();
  }

  upgradeManager.startUpgradeCheckTimer();
  upgradeManager.shutdownHandler = [] {
    deviceIdManager.shutdown();
    kiv::platform::kivlogger::KivLoggerShutdown();
  };
  mainLoop->run();
  return 0;
}
