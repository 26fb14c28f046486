/*
 * Hands each log message to one process-wide sink and drops it while that sink is null; installing
 * another sink, even a null one, replaces the former for all later messages.
 */
#include "submodules/kiv-device-trust/Classes/Shared/kivdtlogger.h"

namespace kiv::devicetrust {

namespace {

std::shared_ptr<KIVDTLogHelper>& sink() {
  static std::shared_ptr<KIVDTLogHelper> installed;
  return installed;
}

}  // namespace

void KIVDTLogger::setLogger(std::shared_ptr<KIVDTLogHelper> logger) {
  sink() = std::move(logger);
}

bool KIVDTLogger::hasLogger() {
  return sink() != nullptr;
}

void KIVDTLogger::logMessageWithLevel(int level, const char* file, const char* function, std::int32_t line,
                                      const std::string& message) {
  if (const auto& logger = sink()) {
    logger->logMessage(message, level, file, function, line);
  }
}

}  // namespace kiv::devicetrust
