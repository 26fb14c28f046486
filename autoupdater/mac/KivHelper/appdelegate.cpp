/*
 * Sets up the helper's log, records the bundle's languages in it and starts the two listeners,
 * which share one callback for clearing the auto-updater's running flag.
 */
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
    // Comes first so that the lines below, and those of the listeners, can reach the log file.
    logging::LUMLogging::setupLoggingInDefaultDirectory("Kiv", logging::SearchPathDomain::user);
  } catch (const std::exception&) {
    // The helper runs on without its log file.
  }
  // Gives "(de, en)" for two names and "()" for none, which is also what localizations shows
  // without a main bundle.
  const auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
      text += (text.empty() ? "" : ", ") + name;
    }
    return "(" + text + ")";
  };
  const auto bundle = platform::Bundle::main();
  LUM_LOG_INFO << "preferredLocalizations: "
               << listed(bundle ? bundle->preferredLocalizations() : std::vector<std::string>{"en"});
  LUM_LOG_INFO << "localizations: " << listed(bundle ? bundle->localizations() : std::vector<std::string>{});
  ipcDelegate->startListening();
  userInstall->startListening();
  LUM_LOG_INFO << "Kiv Helper finished launching.";
}

void AppDelegate::applicationWillTerminate() {
  // Logged before the shutdown, since the logger is closed afterwards.
  LUM_LOG_INFO << "Kiv Helper will terminate";
  platform::kivlogger::KivLoggerShutdown();
}

}  // namespace kiv::helper
