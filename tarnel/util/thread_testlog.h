// For the runtime's thread tests: collects the engine's log records in memory while alive.
#pragma once

#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "testing/support/testsupport.h"

namespace kiv::testing {

// Adds a sink to Boost.Log's process-wide core, so records from any thread that pass the filters
// land in lines_, in the order in which they take the mutex. The backend keeps a plain pointer to
// this object, which is why copying is deleted.
class LogCapture {
 public:
  struct Line {
    logging::Level level;
    std::string text;
  };

  LogCapture() : sink_(boost::make_shared<Frontend>(boost::make_shared<Backend>(this))) {
    logging::detail::setEnabledLevel(logging::Level::debug);
    boost::log::core::get()->add_sink(sink_);
  }
  // The sink is removed before the members go, since its backend writes to them. The level is set
  // to info, whatever it was before the capture.
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::setEnabledLevel(logging::Level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Index of the first record whose text contains `part`, or -1.
  int find(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].text.find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Counts records, not occurrences: a text that contains `part` twice adds 1.
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) {
      n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  bool waitFor(const std::string& part) const {
    // find() holds the mutex for one scan only, so other threads can add records between scans.
    return waitUntil([&] { return find(part) >= 0; });
  }

 private:
  class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
   public:
    explicit Backend(LogCapture* owner) : owner_(owner) {}
    void consume(const boost::log::record_view& record) {
      auto message = record[boost::log::expressions::smessage];
      auto severity = record[boost::log::trivial::severity];
      // concurrent_feeding promises that this backend copes with parallel calls. The lock also
      // keeps out find(), count() and lines(), which read without going through the sink.
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      // A record without a severity counts as info and one without a message as empty text. The
      // cast keeps the number, so logging::Level has to number its levels as Boost's trivial
      // severities do.
      owner_->lines_.push_back({severity ? static_cast<logging::Level>(*severity) : logging::Level::info,
                                message ? *message : ""});
    }

   private:
    LogCapture* owner_;
  };
  using Frontend = boost::log::sinks::synchronous_sink<Backend>;

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  boost::shared_ptr<Frontend> sink_;
};

}  // namespace kiv::testing
