#include "shared/logging/logsink.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/trivial.hpp>
#include <cstdio>

#include "shared/logging/attributenames.h"

namespace kiv::logging {

std::string formatLogTimeStamp(const boost::posix_time::ptime& time) {
  if (time.is_special()) {
    return boost::posix_time::to_simple_string(time);
  }
  const auto date = time.date().year_month_day();
  const auto clock = time.time_of_day();
  // Microseconds are written in full and then cut, so the fraction is truncated, never rounded.
  const long long fraction =
      clock.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", static_cast<int>(date.year),
                static_cast<int>(date.month), static_cast<int>(date.day), static_cast<int>(clock.hours()),
                static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()), fraction);
  return std::string(text).substr(0, 23);
}

void formatLogRecord(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
  namespace logging = boost::log;
  if (auto time = logging::extract<boost::posix_time::ptime>(names::timeStamp(), record)) {
    out << formatLogTimeStamp(*time);
  }
  out << ' ';
  if (auto severity = logging::extract<logging::trivial::severity_level>(names::severity(), record)) {
    out << *severity;
  }
  out << ' ';
  if (auto thread =
          logging::extract<logging::attributes::current_thread_id::value_type>(names::threadId(), record)) {
    out << *thread;
  }
  out << " [" << logging::extract<std::string>(names::file(), record) << ':'
      << logging::extract<int>(names::line(), record) << "]["
      << logging::extract<std::string>(names::function(), record) << "] "
      << record[logging::expressions::smessage];
}

}  // namespace kiv::logging
