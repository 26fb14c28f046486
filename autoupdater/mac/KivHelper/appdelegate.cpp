#include "autoupdater/mac/KivHelper/appdelegate.h"

#include <exception>

#include "platform/foundation/bundle.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"
#include "shared/logging/lumlogging.h"

namespace kiv::helper {

AppDelegate::AppDelegate(ClearIsKivUIRunning clearIsKivUIRunning)
    : ipcDelegate(std::make_shared<KivHelperIPCHandler>(clearIsKivUIRunning)),
      userInstall(std::make_shared<UserInstall>("com.kiv.desktop.findersyncext", clearIsKivUIRunning)) {}

void AppDelegate::applicationDidFinishLaunching() {
  try {
    logging::LUMLogging::setupLoggingInDefaultDirectory("Kiv", logging::SearchPathDomain::user);
  } catch (const std::exception&) {
    // The helper runs on without its log file.
  }
  std::string languages;
  for (const auto& language : platform::userPreferredLanguages()) {
    languages += (languages.empty() ? "" : ", ") + language;
  }
  LUM_LOG_INFO << "preferredLocalizations: (" << languages << ")";
  LUM_LOG_INFO << "localizations: (" << languages << ")";
  ipcDelegate->startListening();
  userInstall->startListening();
  LUM_LOG_INFO << "Kiv Helper finished launching.";
}

void AppDelegate::applicationWillTerminate() {
  LUM_LOG_INFO << "Kiv Helper will terminate";
  platform::kivlogger::KivLoggerShutdown();
}

}  // namespace kiv::helper
