/*
 * Turns calls that carry their own source position into records of the logger, choosing the
 * severity by which function is called. The position and message are handed on as given, so a
 * record names the caller's file and line and not this one. The tracing pair goes through one
 * helper that builds its text, and the device-identifier class offers the same forwarding behind
 * an interface. Nothing is kept between calls.
 */
#include "shared/logging/lumshims.h"

#include <string>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::logging {

namespace kl = kiv::platform::kivlogger;

void DDLogError(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogError, file, line, function, message);
}
void DDLogWarn(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogWarning, file, line, function, message);
}
void DDLogInfo(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogInfo, file, line, function, message);
}

namespace {

// Joins word and message with one space, added only when there is a message: "Exit" with "install"
// gives "Exit install", while "Enter" with an empty message stays "Enter" with no trailing space.
void trace(std::string_view word, std::string_view message, const char* file, int line,
           const char* function) {
  std::string text(word);
  if (!message.empty()) {
    text += ' ';
    text += message;
  }
  kl::KivLogMessage(kl::kKivLogInfo, file, line, function, text);
}

}  // namespace

void log_enter(std::string_view message, const char* file, int line, const char* function) {
  trace("Enter", message, file, line, function);
}
void log_exit(std::string_view message, const char* file, int line, const char* function) {
  trace("Exit", message, file, line, function);
}

void LUMDeviceIdLogger::info(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogInfo, file, line, function, message);
}
void LUMDeviceIdLogger::error(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogError, file, line, function, message);
}
void LUMDeviceIdLogger::warn(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogWarning, file, line, function, message);
}
void LUMDeviceIdLogger::debug(std::string_view message, const char* file, int line, const char* function) {
  kl::KivLogMessage(kl::kKivLogDebug, file, line, function, message);
}

}  // namespace kiv::logging
