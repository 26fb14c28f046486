#include "shared/logging/lumlogging.h"

#include <filesystem>

#include "platform/foundation/paths.h"
#include "platform/kivlogger/kivlogger.h"

namespace kiv::logging {

namespace {

std::filesystem::path libraryFolder(SearchPathDomain domain) {
  if (domain == SearchPathDomain::local) {
    return kp::sysPath("/Library");
  }
  const std::filesystem::path home = kp::homeFolder();
  if (home.empty()) {
    throw std::runtime_error("no library folder: no home folder");
  }
  return home / "Library";
}

}  // namespace

void LUMLogging::setupLoggingInDefaultDirectory(const std::string& productName, SearchPathDomain domain,
                                                std::optional<int> maxFiles) {
  if (productName.empty() || productName.find('/') != std::string::npos || productName == "." ||
      productName == "..") {
    throw std::runtime_error("not a product name: " + productName);
  }
  kp::kivlogger::KivLoggerConfig config;
  config.level = kp::kivlogger::kKivLogInfo;
  config.path = libraryFolder(domain) / "Logs" / "Kiv" / productName;
  if (maxFiles) {
    config.maxFiles = *maxFiles;
  }
  if (!kp::kivlogger::KivLoggerObjCInit(config)) {
    throw std::runtime_error("the log in " + config.path.string() + " cannot be opened");
  }
}

}  // namespace kiv::logging
