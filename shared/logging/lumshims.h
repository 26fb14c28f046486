// Small logging adapters over the maker's logger for code that passes the source position itself:
// three severity calls, entry and exit tracing, and the logger handed to the device-identifier
// code. All stateless; any thread.
#pragma once

#include <string_view>

namespace kiv::logging {

void DDLogError(std::string_view message, const char* file, int line, const char* function);
void DDLogWarn(std::string_view message, const char* file, int line, const char* function);
void DDLogInfo(std::string_view message, const char* file, int line, const char* function);

// "Enter <message>" / "Exit <message>" at info level; "Enter" / "Exit" alone for an empty message.
void log_enter(std::string_view message, const char* file, int line, const char* function);
void log_exit(std::string_view message, const char* file, int line, const char* function);

// What the device-identifier code logs through, so that each program can give it its own logger.
class DeviceIdLogger {
 public:
  virtual ~DeviceIdLogger() = default;
  virtual void info(std::string_view message, const char* file, int line, const char* function) = 0;
  virtual void error(std::string_view message, const char* file, int line, const char* function) = 0;
  virtual void warn(std::string_view message, const char* file, int line, const char* function) = 0;
  virtual void debug(std::string_view message, const char* file, int line, const char* function) = 0;
};

// The device-identifier logger of the programs that log through the maker's logger.
class LUMDeviceIdLogger : public DeviceIdLogger {
 public:
  void info(std::string_view message, const char* file, int line, const char* function) override;
  void error(std::string_view message, const char* file, int line, const char* function) override;
  void warn(std::string_view message, const char* file, int line, const char* function) override;
  void debug(std::string_view message, const char* file, int line, const char* function) override;
};

}  // namespace kiv::logging
