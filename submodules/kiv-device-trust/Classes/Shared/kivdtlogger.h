// The device-trust checks' logging: one process-wide sink, which the program installs, and the
// log statement the checks use. Without a sink nothing is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace kiv::devicetrust {

enum KIVDTLogLevel : int {
  KIVDTLogLevelDebug = 0,
  KIVDTLogLevelInfo = 1,
  KIVDTLogLevelWarning = 2,
  KIVDTLogLevelError = 3
};

class KIVDTLogHelper {
 public:
  virtual ~KIVDTLogHelper() = default;
  virtual void logMessage(const std::string& message, int level, const char* file, const char* function,
                          std::int32_t line) = 0;
};

// The sink is a plain reference of the thread that runs the checks (the main thread).
class KIVDTLogger {
 public:
  static void setLogger(std::shared_ptr<KIVDTLogHelper> logger);
  static bool hasLogger();
  static void logMessageWithLevel(int level, const char* file, const char* function, std::int32_t line,
                                  const std::string& message);
};

}  // namespace kiv::devicetrust

// KIVDT_LOG(KIVDTLogLevelInfo, "Firewall state is: " << state): the text is made only with a sink.
#define KIVDT_LOG(level, text)                                                                            \
  do {                                                                                                    \
    if (::kiv::devicetrust::KIVDTLogger::hasLogger()) {                                                   \
      std::ostringstream kivdtText_;                                                                      \
      kivdtText_ << text;                                                                                 \
      ::kiv::devicetrust::KIVDTLogger::logMessageWithLevel(::kiv::devicetrust::level, __FILE__, __func__, \
                                                           __LINE__, kivdtText_.str());                   \
    }                                                                                                     \
  } while (false)
