// For tests: the level and text of every log record made while a LogRecorder lives, from any
// thread. It takes the logger's one observer, so one recorder at a time.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::platform::kivlogger {

class LogRecorder {
 public:
  struct Line {
    int level;
    std::string text;
  };

  LogRecorder() {
    KivLoggerSetObserver([this](int level, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogRecorder() { KivLoggerSetObserver(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& line : lines_) {
      texts.push_back(line.text);
    }
    return texts;
  }
  // Records whose text is `text`, at `level` unless it is negative.
  int count(std::string_view text, int level = -1) const {
    return countWhere(
        [&](const Line& line) { return line.text == text && (level < 0 || line.level == level); });
  }
  // Records whose text holds `part`, at `level` unless it is negative.
  int countContaining(std::string_view part, int level = -1) const {
    return countWhere([&](const Line& line) {
      return line.text.find(part) != std::string::npos && (level < 0 || line.level == level);
    });
  }
  bool has(std::string_view text) const { return count(text) > 0; }
  bool contains(std::string_view part) const { return countContaining(part) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  template <class Predicate>
  int countWhere(Predicate predicate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), predicate));
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kiv::platform::kivlogger
