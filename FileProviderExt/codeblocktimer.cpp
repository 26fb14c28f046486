/*
 * Implements a scope timer on a steady clock: construction stores a tick count, destruction takes
 * a second one, and the difference goes through the tick conversion into one debug log line.
 */
#include "FileProviderExt/codeblocktimer.h"

#include <utility>

#include "platform/kivlogger/kivlogger.h"

namespace kiv::extension {

namespace {

std::uint64_t nowTicks() {
  return static_cast<std::uint64_t>(CodeBlockTimer::Clock::now().time_since_epoch().count());
}

}  // namespace

CodeBlockTimer::CodeBlockTimer(std::string logDescription)
    : startTicks_(nowTicks()), logDescription_(std::move(logDescription)) {}

CodeBlockTimer::~CodeBlockTimer() {
  endTicks_ = nowTicks();
  kp::kivlogger::KivLog(kp::kivlogger::kKivLogDebug, __FILE__, __LINE__, __func__,
                        "%s finished in %f seconds", logDescription_.c_str(),
                        clockTicksToSeconds(endTicks_ - startTicks_));
}

double CodeBlockTimer::clockTicksToSeconds(std::uint64_t ticks) {
  using Period = Clock::period;
  // The period is a ratio in seconds: with 1/1000000000, 1500000000 ticks give 1.5.
  return static_cast<double>(ticks) * (static_cast<double>(Period::num) / static_cast<double>(Period::den));
}

}  // namespace kiv::extension
