// The web-application host's logging: lines go to the one handler the application installs, and
// are dropped until it does.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kiv::ui::velmar {

enum class XPlatformLogLevel { debug, info, warning, error };

class XPlatformLogHandler {
 public:
  virtual ~XPlatformLogHandler() = default;
  // Called from whatever thread logs, never under the slot's lock.
  virtual void log(XPlatformLogLevel level, std::string_view message, std::string_view tag,
                   std::string_view file, std::int32_t line, std::string_view function) = 0;
};

// One process-wide slot for the handler.
class XPlatformLog {
 public:
  XPlatformLog() = delete;
  // Installs the handler unless one is installed already; the first stays for the process's life.
  static void configure(std::shared_ptr<XPlatformLogHandler> handler);
  static void log(XPlatformLogLevel level, std::string_view message, std::string_view tag,
                  std::string_view file, std::int32_t line, std::string_view function);
};

// The shorthands take the caller's file, line and function unless given.
void XPlatLogDebug(std::string_view message, std::string_view tag, const char* file = __builtin_FILE(),
                   std::int32_t line = __builtin_LINE(), const char* function = __builtin_FUNCTION());
void XPlatLogInfo(std::string_view message, std::string_view tag, const char* file = __builtin_FILE(),
                  std::int32_t line = __builtin_LINE(), const char* function = __builtin_FUNCTION());
void XPlatLogWarn(std::string_view message, std::string_view tag, const char* file = __builtin_FILE(),
                  std::int32_t line = __builtin_LINE(), const char* function = __builtin_FUNCTION());
void XPlatLogError(std::string_view message, std::string_view tag, const char* file = __builtin_FILE(),
                   std::int32_t line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

}  // namespace kiv::ui::velmar
