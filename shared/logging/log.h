// The engine's logging statements: KIV_LOG_INFO << "text" << value; records below the
// configured level cost one atomic load. The boost.log set-up lives in logger.h/.cpp; a Logger
// without its file yet writes records nowhere, and before any Logger exists (tests) boost.log's
// default sink shows info and above on standard output.
#pragma once

#include <sstream>
#include <string_view>

namespace kiv::logging {

// The severities of boost.log's trivial logger, in the same order and values.
enum class Level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Whether a record of this level passes the core's filter.
bool isEnabled(Level level) noexcept;

// Writes one record; `file` is a source path (the record keeps its stem), `function` the
// caller's unqualified name. Never throws: failures inside logging are swallowed.
void write(Level level, const char* file, int line, const char* function, std::string_view message) noexcept;

// Collects one record's text and writes it when the statement ends.
class Record {
 public:
  Record(Level level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function) {}
  ~Record() { write(level_, file_, line_, function_, stream_.view()); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  Level level_;
  const char* file_;
  int line_;
  const char* function_;
  std::ostringstream stream_;
};

}  // namespace kiv::logging

// A record that names `function` instead of the enclosing one: for work queued in a closure
// that should be logged under the operation it performs.
#define KIV_LOG_AS(level, function)        \
  if (!::kiv::logging::isEnabled(level)) { \
  } else                                   \
    ::kiv::logging::Record(level, __FILE__, __LINE__, function).stream()

#define KIV_LOG(level) KIV_LOG_AS(level, __func__)

#define KIV_LOG_TRACE KIV_LOG(::kiv::logging::Level::trace)
#define KIV_LOG_DEBUG KIV_LOG(::kiv::logging::Level::debug)
#define KIV_LOG_INFO KIV_LOG(::kiv::logging::Level::info)
#define KIV_LOG_WARNING KIV_LOG(::kiv::logging::Level::warning)
#define KIV_LOG_ERROR KIV_LOG(::kiv::logging::Level::error)
#define KIV_LOG_FATAL KIV_LOG(::kiv::logging::Level::fatal)
