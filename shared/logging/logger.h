// Sets the engine's logging up once per run: the severity filter, the common attributes and
// the rotating log file in the product's logs folder.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/logging/log.h"

namespace kiv::logging {

template <class Backend>
class LogSinkBase;

// The process-wide severity logger behind every LOG_* statement.
using EngineLogger = boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>;
EngineLogger& engineLog();
extern EngineLogger& log;

// Size limits of the log files; tests shrink them, the engine keeps the defaults.
struct LogFileLimits {
  std::uintmax_t rotationSize = 104857600;   // a file is rotated at 100 MiB
  std::uintmax_t maxTotalSize = 1073741824;  // kept files take at most 1 GiB
  std::uintmax_t minFreeSpace = 104857600;   // and leave at least 100 MiB free
};

// Lives for the whole run of the entry, on the entry's thread only.
class Logger {
 public:
  // Until addFileLog, records that pass the level filter are written nowhere.
  explicit Logger(boost::log::trivial::severity_level level);
  explicit Logger(Level level) : Logger(static_cast<boost::log::trivial::severity_level>(level)) {}
  // Flushes the file and removes every sink; the active file is rotated into the folder.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes to "<product>_<tag>_<N>_<date>.log" (spaces become "_") in `logsFolder`, keeping at
  // most `maxLogFiles` files (20 when it is 0 or less), then logs the start banner and one line
  // per level at or above the configured one.
  void addFileLog(const boost::filesystem::path& logsFolder, const std::string& productName, const char* tag,
                  const char* version, int maxLogFiles, const LogFileLimits& limits = LogFileLimits());

 private:
  std::shared_ptr<LogSinkBase<boost::log::sinks::text_file_backend>> sink_;
};

namespace detail {
// Keeps LOG_* statements below `level` from formatting anything.
void setEnabledLevel(Level level) noexcept;
// The file-name pattern of addFileLog, relative to the logs folder.
std::string logFileNamePattern(const std::string& productName, const std::string& tag);
}  // namespace detail

}  // namespace kiv::logging
