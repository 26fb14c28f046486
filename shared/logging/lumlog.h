// Log statements of the programs beside the engine that log through the maker's logger (the
// menu-bar application and the code it shares): LUM_LOG_INFO << "text" << value. A statement whose
// record would go nowhere does not evaluate its operands.
#pragma once

#include <sstream>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::logging {

// Collects one record's text and hands it to the maker's logger when the statement ends.
class LumRecord {
 public:
  LumRecord(int level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function) {}
  ~LumRecord() { ::kiv::platform::kivlogger::KivLogMessage(level_, file_, line_, function_, stream_.view()); }
  LumRecord(const LumRecord&) = delete;
  LumRecord& operator=(const LumRecord&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  int level_;
  const char* file_;
  int line_;
  const char* function_;
  std::ostringstream stream_;
};

// Gives both branches of the level check one type.
struct LumVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace kiv::logging

#define LUM_LOG(level)                             \
  !::kiv::platform::kivlogger::KivLogWanted(level) \
      ? (void)0                                    \
      : ::kiv::logging::LumVoidify() &             \
            ::kiv::logging::LumRecord(level, __FILE__, __LINE__, __func__).stream()
#define LUM_LOG_DEBUG LUM_LOG(::kiv::platform::kivlogger::kKivLogDebug)
#define LUM_LOG_INFO LUM_LOG(::kiv::platform::kivlogger::kKivLogInfo)
#define LUM_LOG_WARNING LUM_LOG(::kiv::platform::kivlogger::kKivLogWarning)
#define LUM_LOG_ERROR LUM_LOG(::kiv::platform::kivlogger::kKivLogError)
