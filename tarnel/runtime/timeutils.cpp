/*
 * Reads the wall clock as whole seconds and the steady clock at its native resolution; the
 * time-point form wraps the integer form, so both truncate alike.
 */
#include "tarnel/runtime/timeutils.h"

namespace kiv::timeutils {

std::int64_t getCurrentTimestampInSeconds() {
  const auto micros = boost::chrono::duration_cast<boost::chrono::microseconds>(
      boost::chrono::system_clock::now().time_since_epoch());
  return micros.count() / 1000000;
}

SecondsTimePoint getCurrentTimePointInSeconds() {
  return SecondsTimePoint(boost::chrono::seconds(getCurrentTimestampInSeconds()));
}

boost::chrono::steady_clock::time_point getCurrentSteadyTimePoint() {
  return boost::chrono::steady_clock::now();
}

}  // namespace kiv::timeutils
