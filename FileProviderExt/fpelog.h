// The extension's log statements: KIVFP_LOG_INFO << "text" << value; each record goes to the
// maker's logger with its level, source file, line and function.
#pragma once

#include <sstream>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::extension {

// Collects one record's text and writes it when the statement ends.
class LogRecord {
 public:
  LogRecord(int level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function) {}
  ~LogRecord() { ::kiv::platform::kivlogger::KivLogMessage(level_, file_, line_, function_, stream_.view()); }
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  int level_;
  const char* file_;
  int line_;
  const char* function_;
  std::ostringstream stream_;
};

}  // namespace kiv::extension

#define KIVFP_LOG(level) ::kiv::extension::LogRecord(level, __FILE__, __LINE__, __func__).stream()
#define KIVFP_LOG_DEBUG KIVFP_LOG(::kiv::platform::kivlogger::kKivLogDebug)
#define KIVFP_LOG_INFO KIVFP_LOG(::kiv::platform::kivlogger::kKivLogInfo)
#define KIVFP_LOG_WARNING KIVFP_LOG(::kiv::platform::kivlogger::kKivLogWarning)
#define KIVFP_LOG_ERROR KIVFP_LOG(::kiv::platform::kivlogger::kKivLogError)
