// The engine's file sink over boost.log: a synchronous front end that writes every record as
// one line "time severity thread [File:Line][Function] message".
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

namespace kiv::logging {

// The time stamp as "%Y-%m-%d %H:%M:%S.%f" cut to 23 characters: milliseconds, not microseconds.
std::string formatLogTimeStamp(const boost::posix_time::ptime& time);

// Formats one record in the engine's line format (without the trailing newline).
void formatLogRecord(const boost::log::record_view& record, boost::log::formatting_ostream& out);

// A sink registered with the logging core, over the back end `Backend`.
template <class Backend>
class LogSinkBase {
 public:
  virtual ~LogSinkBase() = default;
  virtual boost::shared_ptr<boost::log::sinks::sink> getSink() = 0;

  void add() { boost::log::core::get()->add_sink(getSink()); }
  void flush() { getSink()->flush(); }
};

// Builds the front end on `backend`, sets the engine's line format and registers the sink.
template <class Backend, class Frontend = boost::log::sinks::synchronous_sink<Backend>>
class LogSink : public LogSinkBase<Backend> {
 public:
  explicit LogSink(const boost::shared_ptr<Backend>& backend)
      : frontend_(boost::make_shared<Frontend>(backend)) {
    frontend_->set_formatter(&formatLogRecord);
    this->add();
  }

  boost::shared_ptr<boost::log::sinks::sink> getSink() override { return frontend_; }

 private:
  boost::shared_ptr<Frontend> frontend_;
};

}  // namespace kiv::logging
