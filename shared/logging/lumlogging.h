// The logging set-up of the programs beside the engine (the extension, the menu-bar application,
// the auto-updater and the helpers): the maker's logger writing into the product's logs folder,
// with the process's standard error kept in a text file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::logging {

// Where the library folder is looked for, as the system's search-path domains.
enum class SearchPathDomain { user, local };

class LUMLogging {
 public:
  // Starts the maker's logger for the process in <library>/Logs/Kiv/<productName> at level info,
  // keeping `maxFiles` files when given (the logger's default otherwise); "LogLevel" and
  // "LogMaxFiles" of the group container's config.plist override both. Then sends standard error
  // to <bundle id>-stderr.txt in that folder (unless $KIV_LOG_KEEP_STDERR is set, as the test
  // programs do, so that sanitizer reports stay on the terminal). Throws std::runtime_error when
  // the library folder cannot be had or made, or the product name is not one folder name;
  // anything failing after that is reported and the set-up goes on.
  static void setupLoggingInDefaultDirectory(const std::string& productName, SearchPathDomain domain,
                                             std::optional<std::int32_t> maxFiles = std::nullopt);

  // The library folder of a domain: ~/Library, or /Library under the platform root. Made when
  // missing; throws std::runtime_error when it cannot be.
  static std::filesystem::path libraryFolder(SearchPathDomain domain);

  // Applies config.plist's "LogLevel" and "LogMaxFiles" to the parameters.
  static void applyOverrides(kiv::platform::kivlogger::KivLoggerConfig& params);
};

// The process's standard error, kept in a file of the log folder.
class LUMStandardErrorLogging {
 public:
  // <folder>/<bundle id, else the process name>-stderr.<extension>
  static std::filesystem::path stdErrorLogPathInDirectory(const std::filesystem::path& folder,
                                                          const std::string& extension);
  // Renames an earlier run's "-stderr.log" to the current "-stderr.txt", unless that exists; a
  // failure goes to the system log, as the maker's logger is not running yet.
  static void moveOldStdErrorFileInDirectory(const std::filesystem::path& folder);
  // Makes the folder and reopens standard error on the current file, appending.
  static void setupStdErrorLoggingInDirectory(const std::filesystem::path& folder);
};

}  // namespace kiv::logging
