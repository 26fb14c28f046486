/*
 * Turns the command line into one action and a boolean result. The arguments go to the user
 * defaults first, because the action name and the pid are then read back from there by key.
 * Logging is set up next, so that the arguments and the outcome can be recorded. A missing or
 * unknown action, or a context that cannot be made, is logged and ends as false.
 */
#include "installer/mac/Installer/installeraction.h"

#include <charconv>
#include <exception>

#include "installer/mac/Installer/exportinstallerlog.h"
#include "installer/mac/Installer/postinstall.h"
#include "installer/mac/Installer/preinstall.h"
#include "platform/defaults/userdefaults.h"
#include "shared/logging/lumlog.h"
#include "shared/logging/lumlogging.h"

namespace kiv::installer {

namespace {

// The pid the command line names; 0 (no pid) when it is missing, not a number or beyond a pid's
// range, which the wait reports as invalid.
pid_t installerPid(const platform::UserDefaults& defaults) {
  const auto text = defaults.string("InstallerPID");
  if (!text) {
    return 0;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // Both tests are needed: from_chars stops at the first character that is no digit and still
  // reports success, so "12ab" gives 12 with `end` short of the text's end and becomes 0.
  return ec == std::errc() && end == text->data() + text->size() ? pid : 0;
}

}  // namespace

bool runInstallerAction(const std::vector<std::string>& argv) {
  platform::UserDefaults::setArguments(argv);
  try {
    logging::LUMLogging::setupLoggingInDefaultDirectory("Kiv", logging::SearchPathDomain::local);
  } catch (const std::exception&) {
    // The action runs on without its log file.
  }
  std::string arguments;
  for (const auto& word : argv) {
    arguments += (arguments.empty() ? "" : " ") + word;
  }
  LUM_LOG_INFO << "Arguments: " << arguments;
  const auto defaults = platform::UserDefaults::standard();
  const auto action = defaults ? defaults->string("InstallerAction") : std::nullopt;
  bool result = false;
  if (!action) {
    LUM_LOG_ERROR << "Missing action argument";
  } else if (*action == "preinstall") {
    if (auto preinstall = Preinstall::make()) {
      result = preinstall->run();
    } else {
      LUM_LOG_ERROR << "Failed to initialize preinstall";
    }
  } else if (*action == "postinstall") {
    if (auto postinstall = Postinstall::make()) {
      result = postinstall->run();
    } else {
      LUM_LOG_ERROR << "Failed to initialize postinstall";
    }
  } else if (*action == "exportlog") {
    // `defaults` can be dereferenced here, since an action was read from it above.
    result = ExportInstallerLog::export_after_installer(installerPid(*defaults));
  } else {
    LUM_LOG_ERROR << "Unknown arg \"" << *action << "\"";
  }
  LUM_LOG_INFO << "Exit with " << (result ? "true" : "false");
  return result;
}

}  // namespace kiv::installer
