// Log statements of the programs beside the engine that log through the maker's logger (the
// extension, the menu-bar application and the code they share): LUM_LOG_INFO << "text" << value;
// each record goes to the maker's logger with its level, source file, line and function. A
// statement whose record would go nowhere (below the logger's level, no observer) does not
// evaluate its operands. A record is written escaped and bounded as logRecordText() says; values
// from outside go in through LogValue and LogList, which bound each one.
#pragma once

#include <ios>
#include <memory>
#include <sstream>
#include <string>

#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/logvalue.h"

namespace kiv::logging {

// Collects one record's text and writes it when the statement ends. The text is gathered in a
// stream the thread keeps for its records (making a stream costs more than the record's text);
// a record made while another one's operands are printed gets a stream of its own.
class LumRecord {
 public:
  LumRecord(int level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function), stream_(take()) {}
  ~LumRecord() {
    if (owned_) {
      std::string scratch;
      ::kiv::platform::kivlogger::KivLogMessage(level_, file_, line_, function_,
                                                logRecordText(stream_->view(), scratch));
      return;
    }
    ThreadStream& kept = threadStream();
    ::kiv::platform::kivlogger::KivLogMessage(level_, file_, line_, function_,
                                              logRecordText(stream_->view(), kept.scratch));
    kept.busy = false;
  }
  LumRecord(const LumRecord&) = delete;
  LumRecord& operator=(const LumRecord&) = delete;
  std::ostringstream& stream() { return *stream_; }

 private:
  struct ThreadStream {
    std::ostringstream stream;
    std::string scratch;  // the escaped or cut copy of a record, when one needs it
    bool busy = false;
  };
  static ThreadStream& threadStream() {
    thread_local ThreadStream kept;
    return kept;
  }
  std::ostringstream* take() {
    ThreadStream& kept = threadStream();
    if (kept.busy) {
      owned_ = std::make_unique<std::ostringstream>();
      return owned_.get();
    }
    kept.busy = true;
    // As a new stream would be: empty, no error, default format.
    kept.stream.str(std::string());
    kept.stream.clear();
    kept.stream.flags(std::ios_base::skipws | std::ios_base::dec);
    kept.stream.precision(6);
    kept.stream.width(0);
    kept.stream.fill(' ');
    return &kept.stream;
  }

  int level_;
  const char* file_;
  int line_;
  const char* function_;
  std::unique_ptr<std::ostringstream> owned_;
  std::ostringstream* stream_;
};

// Turns the statement's stream expression into void, so that both branches of the level check
// have one type.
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
