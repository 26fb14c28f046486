#include "platform/kivlogger/kivlogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::platform::kivlogger {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRotationBytes = 10 * 1024 * 1024;

struct Logger {
  std::mutex mutex;  // guards everything below
  std::FILE* file = nullptr;
  fs::path folder;
  std::string stem;
  int level = kKivLogInfo;
  int maxFiles = 10;
  std::uintmax_t written = 0;
  KivLogObserver observer;

  fs::path fileAt(int index) const {
    return folder / (index == 0 ? stem + ".log" : stem + "." + std::to_string(index) + ".log");
  }

  bool open() {
    file = std::fopen(fileAt(0).c_str(), "a");
    if (!file) {
      return false;
    }
    std::error_code ec;
    written = fs::file_size(fileAt(0), ec);
    if (ec) {
      written = 0;
    }
    return true;
  }

  void rotate() {
    std::fclose(file);
    file = nullptr;
    std::error_code ec;
    const int keep = maxFiles < 1 ? 1 : maxFiles;
    fs::remove(fileAt(keep - 1), ec);
    for (int i = keep - 2; i >= 0; --i) {
      fs::rename(fileAt(i), fileAt(i + 1), ec);
    }
    open();
  }
};

Logger& logger() {
  // Records may come from any thread until the process ends, so the logger is never destroyed.
  static Logger* instance = new Logger;
  return *instance;
}

const char* levelName(int level) {
  switch (level) {
    case kKivLogDebug:
      return "DEBUG";
    case kKivLogInfo:
      return "INFO";
    case kKivLogWarning:
      return "WARNING";
    case kKivLogError:
      return "ERROR";
    default:
      return "LEVEL?";
  }
}

std::string processName() {
  std::error_code ec;
  std::string name = fs::read_symlink("/proc/self/exe", ec).filename().string();
  return name.empty() ? "process" : name;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char withMillis[48];
  std::snprintf(withMillis, sizeof withMillis, "%s.%03d", text, static_cast<int>(millis));
  return withMillis;
}

// One line: control characters that would break it are escaped.
void appendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
}

}  // namespace

bool KivLoggerObjCInit(const KivLoggerConfig& config) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  std::error_code ec;
  fs::create_directories(config.path, ec);
  Logger next;
  next.folder = config.path;
  next.stem = processName();
  if (!next.open()) {
    return false;
  }
  if (l.file) {
    std::fclose(l.file);
  }
  l.file = next.file;
  l.folder = next.folder;
  l.stem = next.stem;
  l.written = next.written;
  l.level = config.level;
  l.maxFiles = config.maxFiles;
  return true;
}

void KivLogMessage(int level, const char* file, int line, const char* function, std::string_view text) {
  try {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.observer) {
      l.observer(level, function ? function : "", text);
    }
    if (!l.file || level < l.level) {
      return;
    }
    std::string record = timestamp();
    record += " [";
    record += levelName(level);
    record += "] [";
    record += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    record += "] ";
    record += file ? fs::path(file).filename().string() : "?";
    record += ":" + std::to_string(line) + " ";
    record += function ? function : "?";
    record += ": ";
    appendEscaped(record, text);
    record += '\n';
    if (std::fwrite(record.data(), 1, record.size(), l.file) == record.size()) {
      std::fflush(l.file);
    }
    l.written += record.size();
    if (l.written >= kRotationBytes) {
      l.rotate();
    }
  } catch (...) {
    // Logging never fails its caller; a record that cannot be formatted is lost.
  }
}

void KivLog(int level, const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (size > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(size));
  }
  va_end(again);
  KivLogMessage(level, file, line, function, text);
}

void KivLoggerShutdown() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.file) {
    std::fclose(l.file);
    l.file = nullptr;
  }
}

void KivLoggerSetObserver(KivLogObserver observer) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.observer = std::move(observer);
}

}  // namespace kiv::platform::kivlogger
