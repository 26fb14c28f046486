// The engine's clock reads: whole wall-clock seconds and the monotonic clock.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <cstdint>

namespace kiv::timeutils {

using SecondsTimePoint = boost::chrono::time_point<boost::chrono::system_clock, boost::chrono::seconds>;

// Seconds since the Unix epoch, truncated toward zero.
std::int64_t getCurrentTimestampInSeconds();
SecondsTimePoint getCurrentTimePointInSeconds();
boost::chrono::steady_clock::time_point getCurrentSteadyTimePoint();

}  // namespace kiv::timeutils
