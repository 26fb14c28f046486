#include "platform/kivlogger/kivlogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/executable.h"

namespace kiv::platform::kivlogger {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRotationBytes = 10 * 1024 * 1024;
// Records wait in the file's buffer at most this long, or until it is full, before they are
// written: one write for many records instead of one each. An error record, a flush (also
// fflush(nullptr)), the process's exit and an abort write them at once.
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
constexpr std::size_t kBufferBytes = 64 * 1024;

struct Logger {
  std::mutex mutex;  // guards everything below
  std::condition_variable recordsWaiting;
  std::FILE* file = nullptr;
  fs::path folder;
  std::string stem;
  int level = kKivLogInfo;
  int maxFiles = 10;
  std::uintmax_t written = 0;   // the file's size once its buffer is written
  bool waiting = false;         // records wait in the buffer
  bool flusherRunning = false;  // without it (after a fork) records are written at once
  KivLogObserver observer;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBufferBytes);  // the open file's

  fs::path fileAt(int index) const {
    return folder / (index == 0 ? stem + ".log" : stem + "." + std::to_string(index) + ".log");
  }

  int openCurrent() const {
    return ::open(fileAt(0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  bool open() { return adopt(openCurrent()); }

  // Takes the descriptor of the current file as the log.
  bool adopt(int fd) {
    if (fd < 0) {
      return false;
    }
    file = ::fdopen(fd, "a");
    if (!file) {
      ::close(fd);
      return false;
    }
    std::setvbuf(file, buffer.get(), _IOFBF, kBufferBytes);
    std::error_code ec;
    written = fs::file_size(fileAt(0), ec);
    if (ec) {
      written = 0;
    }
    return true;
  }

  // Writes the waiting records; those that cannot be written are dropped (the logger never
  // fails its caller).
  void flush() {
    if (file && waiting) {
      std::fflush(file);
    }
    waiting = false;
  }

  void close() {
    if (file) {
      std::fclose(file);
      file = nullptr;
    }
    waiting = false;
  }

  void rotate() {
    close();
    std::error_code ec;
    const int keep = maxFiles < 1 ? 1 : maxFiles;
    fs::remove(fileAt(keep - 1), ec);
    for (int i = keep - 2; i >= 0; --i) {
      fs::rename(fileAt(i), fileAt(i + 1), ec);
    }
    open();
  }

  // The thread that writes what waited kFlushDelay; it lives as long as the process.
  void flushLoop() {
    ::pthread_setname_np(::pthread_self(), "kiv-logflush");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      recordsWaiting.wait(lock, [this] { return waiting; });
      const auto due = std::chrono::steady_clock::now() + kFlushDelay;
      recordsWaiting.wait_until(lock, due, [&] { return !waiting; });
      flush();
    }
  }
};

// The lowest level that goes anywhere, read without the lock: every level while an observer
// watches, the file's level while the file is open, none otherwise. Set under the lock.
std::atomic<int> wantedFrom{std::numeric_limits<int>::max()};

void updateWanted(const Logger& l) {
  wantedFrom.store(l.observer ? std::numeric_limits<int>::min()
                   : l.file   ? l.level
                              : std::numeric_limits<int>::max(),
                   std::memory_order_relaxed);
}

Logger& logger() {
  // Records may come from any thread until the process ends, so the logger is never destroyed.
  static Logger* instance = new Logger;
  return *instance;
}

void flushAtExit() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.flush();
}

struct sigaction previousAbortAction;

// An abort (every crash report of ours ends in one) writes what waited before the process ends.
// The lock is held only for short spells; a thread that aborts while it holds it loses the wait.
void flushOnAbort(int) {
  Logger& l = logger();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (l.mutex.try_lock()) {
      l.flush();
      l.mutex.unlock();
      break;
    }
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  // Back to what was there before, and the signal again: it arrives once this handler returns
  // and goes on as it would have without us.
  ::sigaction(SIGABRT, &previousAbortAction, nullptr);
  ::raise(SIGABRT);
}

// A child of fork() has no flushing thread: it writes its records at once, and it starts with
// nothing waiting that its parent will write too.
void prepareFork() {
  Logger& l = logger();
  l.mutex.lock();
  l.flush();
}
void afterForkInParent() {
  logger().mutex.unlock();
}
void afterForkInChild() {
  Logger& l = logger();
  l.flusherRunning = false;
  l.mutex.unlock();
}

// Once per process, under the logger's lock, at the first set-up that opened a file.
void startFlushing(Logger& l) {
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
  std::atexit(flushAtExit);
  std::at_quick_exit(flushAtExit);
  ::pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
  struct sigaction action {};
  action.sa_handler = flushOnAbort;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, &previousAbortAction);
  try {
    std::thread([&l] { l.flushLoop(); }).detach();
    l.flusherRunning = true;
  } catch (const std::system_error&) {
    // Without the thread every record is written at once.
  }
}

// The calling thread's id in decimal.
const std::string& threadId() {
  thread_local const std::string id = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  return id;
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
  std::string name = executablePath().filename().string();
  return name.empty() ? "process" : name;
}

// Local date and time to the millisecond. The part down to the second is made once a second per
// thread: turning the time into text costs more than the rest of the record.
void appendTimestamp(std::string& line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  thread_local std::time_t madeFor = 0;
  thread_local char made[40] = "";
  if (seconds != madeFor || made[0] == '\0') {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S", &local);
    madeFor = seconds;
  }
  line += made;
  // By hand: a formatted print of three digits costs more than the rest of the stamp.
  const int m = static_cast<int>(millis);
  const char fraction[4] = {'.', static_cast<char>('0' + m / 100), static_cast<char>('0' + m / 10 % 10),
                            static_cast<char>('0' + m % 10)};
  line.append(fraction, sizeof fraction);
}

// The file's last component, as a path would give it.
std::string_view fileName(const char* file) {
  const std::string_view path(file);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One line: control characters that would break it are escaped.
void appendEscaped(std::string& line, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n' || text[at] == '\r') {
      line.append(text.substr(from, at - from));
      line += text[at] == '\n' ? "\\n" : "\\r";
      from = at + 1;
    }
  }
  line.append(text.substr(from));
}

}  // namespace

bool KivLoggerObjCInit(const KivLoggerConfig& config) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  std::error_code ec;
  fs::create_directories(config.path, ec);
  const fs::path oldFolder = l.folder;
  const std::string oldStem = l.stem;
  l.folder = config.path;
  l.stem = processName();
  const int fd = l.openCurrent();
  if (fd < 0) {
    l.folder = oldFolder;
    l.stem = oldStem;
    return false;
  }
  l.close();
  if (!l.adopt(fd)) {
    updateWanted(l);
    return false;
  }
  l.level = config.level;
  l.maxFiles = config.maxFiles;
  startFlushing(l);
  updateWanted(l);
  return true;
}

bool KivLogWanted(int level) {
  return level >= wantedFrom.load(std::memory_order_relaxed);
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
    std::string record;
    record.reserve(128 + text.size());
    appendTimestamp(record);
    record += " [";
    record += levelName(level);
    record += "] [";
    record += threadId();
    record += "] ";
    record += file ? fileName(file) : "?";
    record += ':';
    record += std::to_string(line);
    record += ' ';
    record += function ? function : "?";
    record += ": ";
    appendEscaped(record, text);
    record += '\n';
    const bool wasIdle = !l.waiting;
    std::fwrite(record.data(), 1, record.size(), l.file);
    l.waiting = true;
    l.written += record.size();
    if (l.written >= kRotationBytes) {
      l.rotate();
      updateWanted(l);
    } else if (level >= kKivLogError || !l.flusherRunning) {
      l.flush();
    } else if (wasIdle) {
      l.recordsWaiting.notify_one();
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

void KivLoggerFlush() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.flush();
}

void KivLoggerShutdown() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.close();
  updateWanted(l);
}

void KivLoggerSetObserver(KivLogObserver observer) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.observer = std::move(observer);
  updateWanted(l);
}

}  // namespace kiv::platform::kivlogger
