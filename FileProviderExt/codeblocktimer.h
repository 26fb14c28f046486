// Measures a block of code: the timer notes the time when it is made and writes one debug line
// with the seconds passed when it goes away, so a scope brackets what it measures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv::extension {

class CodeBlockTimer {
 public:
  using Clock = std::chrono::steady_clock;

  CodeBlockTimer() : CodeBlockTimer("Block") {}
  explicit CodeBlockTimer(std::string logDescription);
  // Logs "<description> finished in <seconds> seconds" at debug level.
  ~CodeBlockTimer();
  CodeBlockTimer(const CodeBlockTimer&) = delete;
  CodeBlockTimer& operator=(const CodeBlockTimer&) = delete;

  // Ticks of Clock in seconds, by the clock's own period.
  static double clockTicksToSeconds(std::uint64_t ticks);

 private:
  std::uint64_t startTicks_;
  std::uint64_t endTicks_ = 0;
  std::string logDescription_;
};

}  // namespace kiv::extension
