// The maker's logger as the programs beside the engine use it: one log file per process, one line
// per record, rotated by size. Records are written in batches: at most 100 ms after they were
// made, at once from the error level up, and before the process exits or aborts. They wait in a
// standard stream's buffer, so fflush(nullptr) writes them too (before _Exit, say).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace kiv::platform::kivlogger {

// Levels of KivLogMessage.
enum KivLogLevel : int { kKivLogDebug = 1, kKivLogInfo = 2, kKivLogWarning = 3, kKivLogError = 4 };

struct KivLoggerConfig {
  int level = kKivLogInfo;     // records below it are dropped
  std::filesystem::path path;  // the folder of the log files
  int maxFiles = 10;           // files kept, the current one included
};

// Starts logging to <path>/<process name>.log (the folder is made when missing). When the file
// passes 10 MiB it becomes <process name>.1.log, older ones move up by one, and only maxFiles
// files are kept. False, with nothing changed, when the file cannot be opened. A second call
// replaces the first set-up.
bool KivLoggerObjCInit(const KivLoggerConfig& config);

// Writes one record: time, level, thread, the source file's name, line, function and text, on one
// line (line breaks in the text are written as "\n"). Never fails towards the caller; before
// KivLoggerObjCInit and after KivLoggerShutdown records go to the observer alone.
void KivLogMessage(int level, const char* file, int line, const char* function, std::string_view text);

// Whether a record of the level goes anywhere (the file or the observer); a caller may skip
// making the text of one that does not.
bool KivLogWanted(int level);

// printf-style KivLogMessage.
void KivLog(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes the records that wait in memory.
void KivLoggerFlush();

// Flushes and closes the file.
void KivLoggerShutdown();

// Every record, whatever the level and whether a file is open, is also handed to the observer
// (tests watch the records this way); an empty function removes it. Called under the logger's
// lock: it must not log.
using KivLogObserver = std::function<void(int level, std::string_view function, std::string_view text)>;
void KivLoggerSetObserver(KivLogObserver observer);

}  // namespace kiv::platform::kivlogger

namespace kp = kiv::platform;
