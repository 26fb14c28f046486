// The logging set-up of the programs beside the engine (the extension, the menu-bar application
// and the helpers): the maker's logger writing into the product's logs folder.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace kiv::logging {

// Where the library folder is looked for, as the system's search-path domains.
enum class SearchPathDomain { user, local };

class LUMLogging {
 public:
  // Starts the maker's logger for the process at level info in <library>/Logs/Kiv/<productName>,
  // keeping `maxFiles` files when given (the logger's default otherwise). Throws
  // std::runtime_error when the library folder cannot be had or the log cannot be opened.
  static void setupLoggingInDefaultDirectory(const std::string& productName, SearchPathDomain domain,
                                             std::optional<int> maxFiles = std::nullopt);
};

}  // namespace kiv::logging
